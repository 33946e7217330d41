#pragma once
// The settings page's "gesture" message: one event of the gesture engine,
// its fields flat beside "type". Sent many times a second during a hold.

#include "core/gesture/GestureEvent.h"
#include "core/json/Value.h"

namespace kestrilo {

struct GestureMessage {
    GestureEvent event;

    [[nodiscard]] json::Value toJSON() const { return event.toJSON(); }
};

}  // namespace kestrilo
