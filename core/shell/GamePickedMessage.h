#pragma once
// The settings page's "gamePicked" message: the application chosen in the game panel.

#include "core/json/Value.h"
#include "core/shell/GameInfo.h"

namespace kestrilo {

struct GamePickedMessage {
    GameInfo game;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "gamePicked");
        o.append("game", game.toJSON());
        return o;
    }
};

}  // namespace kestrilo
