#pragma once
// The settings page's "status" message: a fresh host status.

#include "core/json/Value.h"
#include "core/shell/HostStatus.h"

namespace kestrilo {

struct StatusMessage {
    HostStatus status;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "status");
        o.append("status", status.toJSON());
        return o;
    }
};

}  // namespace kestrilo
