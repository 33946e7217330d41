#pragma once
// The settings page's "state" message: the live settings with all their keys
// and a fresh host status. Always followed by a "window" message.

#include "core/json/Value.h"
#include "core/model/AppSettings.h"
#include "core/shell/HostStatus.h"

namespace kestrilo {

struct StateMessage {
    AppSettings settings;
    HostStatus status;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "state");
        o.append("settings", settings.toJSON());
        o.append("status", status.toJSON());
        return o;
    }
};

}  // namespace kestrilo
