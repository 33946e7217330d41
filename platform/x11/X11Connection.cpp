/*
 * Tests whether an X display can be reached by opening a connection and closing it at once.
 */
#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>

namespace kestrilo::platform {

bool X11Connection::reachable(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    XCloseDisplay(connection);
    return true;
}

}  // namespace kestrilo::platform
