/*
 * Supplies the fixed table of games, each with its title, its pause list name and the names to
 * look for on disk.
 */
#include "core/model/KnownGames.h"

namespace kestrilo::KnownGames {

const std::vector<Entry>& entries() {
    // The text fields are views of string literals, which last as long as the program. The fields
    // do not derive from one another: Dota 2 is listed as "dota2" but found as "dota.app" or "Dota
    // 2.app".
    static const std::vector<Entry> table = {
        {"League of Legends", "LeagueofLegends", {"League of Legends.app"}},
        {"Dota 2", "dota2", {"dota.app", "Dota 2.app"}},
        {"World of Warcraft", "World of Warcraft", {"World of Warcraft.app", "World of Warcraft Classic.app"}},
        {"Counter-Strike", "csgo_osx64", {"csgo_osx64", "csgo.app"}},
        {"Baldur's Gate 3", "Baldur's Gate 3", {"Baldur's Gate 3.app", "Baldurs Gate 3.app"}},
        {"Cyberpunk 2077", "Cyberpunk 2077", {"Cyberpunk 2077.app", "Cyberpunk2077.app"}},
        {"Minecraft", "Minecraft", {"Minecraft.app"}},
        {"Hades II", "Hades II", {"Hades II.app", "Hades2.app"}},
        {"Death Stranding", "Death Stranding Director's Cut", {"Death Stranding Director's Cut.app", "Death Stranding.app"}},
        {"Resident Evil Village", "Resident Evil Village", {"Resident Evil Village.app", "RE Village.app"}},
    };
    return table;
}

}  // namespace kestrilo::KnownGames
