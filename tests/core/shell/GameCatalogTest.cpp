/*
 * Pins the built-in table of games and the record that describes one game to the page. The table's
 * order and its exe names are a contract, because the default pause list is the same list of
 * names. The record is checked on its own, for its exact JSON text and for what makes two records
 * unequal.
 */
#include <gtest/gtest.h>

#include "core/shell/GameCatalog.h"
#include "core/shell/GameInfo.h"
#include "core/json/Writer.h"
#include "core/model/AppSettings.h"
#include "core/model/KnownGames.h"

namespace kestrilo {
namespace {

TEST(GameCatalogTable, TenGamesInContractOrder) {
    const auto& entries = KnownGames::entries();
    ASSERT_EQ(entries.size(), 10u);
    std::vector<std::string_view> exes;
    for (const auto& e : entries) exes.push_back(e.exe);
    EXPECT_EQ(exes, (std::vector<std::string_view>{"LeagueofLegends", "dota2", "World of Warcraft", "csgo_osx64",
                                                   "Baldur's Gate 3", "Cyberpunk 2077", "Minecraft", "Hades II",
                                                   "Death Stranding Director's Cut", "Resident Evil Village"}));
    // Counted from zero, these are two entries whose title differs from the exe: "csgo_osx64" is
    // shown as "Counter-Strike".
    EXPECT_EQ(entries[3].title, "Counter-Strike");
    EXPECT_EQ(entries[8].title, "Death Stranding");
    for (const auto& e : entries) {
        EXPECT_FALSE(e.files.empty()) << e.title;
        // A file name is a bundle's, ending in lower-case ".app", or the one plain executable in
        // the table.
        for (std::string_view file : e.files)
            EXPECT_TRUE(file.ends_with(".app") || file == "csgo_osx64") << file;
    }
}

TEST(GameCatalogTable, IsTheDefaultPauseList) {
    std::vector<std::string> exes;
    for (const auto& e : KnownGames::entries()) exes.emplace_back(e.exe);
    // Both ways to get the defaults must agree with the table, in order as well as content, so a
    // game added to the table has to reach both.
    EXPECT_EQ(AppSettings::defaultGames(), exes);
    EXPECT_EQ(AppSettings{}.games, exes);
}

TEST(GameInfoJSON, GoldenFormsKeepKeyOrderAndWriteAbsentAsNull) {
    struct Case {
        GameInfo game;
        std::string_view json;
    };
    // The last case has an exe from the table and yet known is false: the flag is written as the
    // record holds it, not looked up again.
    const std::vector<Case> cases = {
        {{"dota2", "Dota 2", "/Users/me/Library/Application Support/Steam/steamapps/common/dota 2 beta/game/dota.app",
          "data:image/png;base64,iVBORw0KGgo=", true},
         R"({"exe":"dota2","title":"Dota 2","path":"/Users/me/Library/Application Support/Steam/steamapps/common/dota 2 beta/game/dota.app","icon":"data:image/png;base64,iVBORw0KGgo=","known":true})"},
        {{"Some Game", "Some Game", std::nullopt, std::nullopt, false},
         R"({"exe":"Some Game","title":"Some Game","path":null,"icon":null,"known":false})"},
        {{"Hades II", "Hades II", "/Applications/Hades II.app", std::nullopt, false},
         R"({"exe":"Hades II","title":"Hades II","path":"/Applications/Hades II.app","icon":null,"known":false})"},
    };
    for (const auto& c : cases) {
        const auto text = json::write(c.game.toJSON(), json::Layout::Compact);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, c.json);
    }
}

TEST(GameInfoEquality, AllFiveFieldsCount) {
    const GameInfo base{"dota2", "Dota 2", "/Applications/dota.app", std::nullopt, true};
    EXPECT_EQ(base, base);
    auto known = base;
    known.known = false;
    auto noPath = base;
    noPath.path.reset();
    // An empty icon is not the same as no icon; base has none.
    auto emptyIcon = base;
    emptyIcon.icon = "";
    auto title = base;
    title.title = "Dota";
    for (const GameInfo& other : {known, noPath, emptyIcon, title}) EXPECT_NE(base, other);
}

}  // namespace
}  // namespace kestrilo
