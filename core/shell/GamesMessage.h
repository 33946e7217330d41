#pragma once
// The settings page's "games" message: the games a scan found, and the games
// Kestrilo knows by name ("defaults": "exe" and "title", in KnownGames order).
// The page lists the known ones whether or not a scan finds them, so that a
// game taken off the pause list can be put back where nothing on disk says
// it is installed.

#include <vector>

#include "core/json/Codable.h"
#include "core/json/Value.h"
#include "core/model/KnownGames.h"
#include "core/shell/GameInfo.h"

namespace kestrilo {

struct GamesMessage {
    std::vector<GameInfo> games;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "games");
        o.append("games", json::encode(games));
        json::Array defaults;
        for (const auto& entry : KnownGames::entries()) {
            defaults.push_back(json::Value(json::makeObject({{"exe", std::string(entry.exe)},
                                                             {"title", std::string(entry.title)}})));
        }
        o.append("defaults", std::move(defaults));
        return o;
    }
};

}  // namespace kestrilo
