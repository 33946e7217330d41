#pragma once
// One game as the settings page offers it for the pause list: a built-in game
// found on disk (`known`) or one the user added. Written to the page only;
// never read back.

#include <optional>
#include <string>

#include "core/json/Value.h"

namespace kestrilo {

struct GameInfo {
    std::string exe;    // what the page puts into the pause list
    std::string title;  // what the page shows
    std::optional<std::string> path;  // where it was found or chosen
    std::optional<std::string> icon;  // "data:image/png;base64,..." of a 64×64 PNG
    bool known = false;

    // "exe", "title", "path", "icon", "known" in this order; an absent path or
    // icon is written as null, never left out.
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const GameInfo&, const GameInfo&) = default;
};

}  // namespace kestrilo
