#pragma once
// The settings page's "update" message: the updater's published state in its own JSON
// form ("version", "state", "available", "error").

#include "core/json/Value.h"

namespace kestrilo {

struct UpdateMessage {
    json::Value update;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "update");
        o.append("update", update);
        return o;
    }
};

}  // namespace kestrilo
