#pragma once
// The settings page's "tested" message: what became of an action the page
// tried ("test"): "ok", and when it failed why, in words ("error", else null).

#include <optional>
#include <string>

#include "core/json/Value.h"

namespace kestrilo {

struct TestedMessage {
    std::optional<std::string> failure;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "tested");
        o.append("ok", !failure);
        o.append("error", failure ? json::Value(*failure) : json::Value());
        return o;
    }
};

}  // namespace kestrilo
