#pragma once

#include <string>

namespace kestrilo::platform {

// What the rest of the program may ask of the X server without Xlib.
class X11Connection {
public:
    // Whether a connection to `display` (":0", "host:1.0") can be opened now.
    static bool reachable(const std::string& display);
};

}  // namespace kestrilo::platform
