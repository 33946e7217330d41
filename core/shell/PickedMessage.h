#pragma once
// The settings page's "picked" message: the program chosen in the program panel.

#include "core/json/Value.h"
#include <optional>
#include <string>

namespace kestrilo {

struct PickedMessage {
    std::optional<std::string> path;  // null when nothing was chosen

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "picked");
        o.append("path", path ? json::Value(*path) : json::Value());
        return o;
    }
};

}  // namespace kestrilo
