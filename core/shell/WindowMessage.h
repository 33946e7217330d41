#pragma once
// The settings page's "window" message: whether the window is zoomed; and,
// only where they are so, that the program acts on the window showing the
// page (its window buttons do something: "controls" true), and the mark the
// page puts in its title while the program looks for that window ("mark").
// Left out otherwise, so the message is the plain one wherever the program
// cannot reach the page's window.

#include <optional>
#include <string>

#include "core/json/Value.h"

namespace kestrilo {

struct WindowMessage {
    bool maximized = false;
    bool controls = false;
    // With controls: whether the window manager minimizes and zooms it;
    // "minimize" and "zoom" are written only where it does not.
    bool minimize = true;
    bool zoom = true;
    std::optional<std::string> mark = std::nullopt;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "window");
        o.append("maximized", maximized);
        if (controls) o.append("controls", true);
        if (controls && !minimize) o.append("minimize", false);
        if (controls && !zoom) o.append("zoom", false);
        if (mark) o.append("mark", *mark);
        return o;
    }
};

}  // namespace kestrilo
