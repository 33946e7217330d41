#pragma once
// What the X11 backend's .cpp files share: opening a connection that never
// ends the process, atoms, and typed property reads. Includes Xlib; included
// only by the .cpp files of platform/x11.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::platform::xlib {

// Whether the server of this connection went away. Xlib must not be called
// on such a connection again (a call may wait for ever on its lock).
bool lost(Display* display);

struct CloseDisplay {
    void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// A connection whose protocol errors are counted instead of printed, and
// whose loss (the server went away) leaves the process running: every later
// call on it returns at once.
DisplayPtr open(const std::string& name);

// Counts the protocol errors that reach this thread while it lives (a window
// that vanished between two requests). sync() makes the server answer first.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits for the server, then answers whether an error came since the trap was set.
    bool failed();

private:
    Display* display_;
    int before_;
};

Atom atom(Display* display, const char* name);

// The 32-bit items of a property of `type` (XA_CARDINAL, XA_WINDOW, XA_ATOM…),
// or nothing when it is missing or of another type or format.
std::optional<std::vector<unsigned long>> longs(Display* display, Window window, Atom property, Atom type);
std::optional<unsigned long> firstLong(Display* display, Window window, Atom property, Atom type);
// A text property in any of the string encodings, as bytes.
std::optional<std::string> text(Display* display, Window window, Atom property);

// WM_CLASS: the instance and the class name.
struct WindowClass {
    std::string instance;
    std::string className;
};
std::optional<WindowClass> windowClass(Display* display, Window window);
// WM_CLASS's value as sent: two texts, each ended by a zero byte.
WindowClass windowClassOf(const std::string& raw);

// This machine's name as a window's WM_CLIENT_MACHINE gives it; empty when
// the system does not say.
std::string hostName();

}  // namespace kestrilo::platform::xlib
