#pragma once
// The settings page's "games" message: the games a scan found.

#include "core/json/Value.h"
#include <vector>

#include "core/shell/GameInfo.h"
#include "core/json/Codable.h"

namespace kestrilo {

struct GamesMessage {
    std::vector<GameInfo> games;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "games");
        o.append("games", json::encode(games));
        return o;
    }
};

}  // namespace kestrilo
