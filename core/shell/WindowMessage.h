#pragma once
// The settings page's "window" message: whether the window is zoomed.

#include "core/json/Value.h"

namespace kestrilo {

struct WindowMessage {
    bool maximized = false;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "window");
        o.append("maximized", maximized);
        return o;
    }
};

}  // namespace kestrilo
