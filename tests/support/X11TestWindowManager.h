#pragma once
// A small window manager for a test's X server (XvfbServer), on a thread of
// its own, that does what ICCCM and EWMH have a window manager do with the
// requests the program makes:
// - a map request of a new top-level window maps it in the normal state
//   (WM_STATE), on top and active; one of an iconic window maps it back in
//   the normal state where it was in the stacking order, nothing more;
// - WM_CHANGE_STATE to IconicState (and minimize(), its own button) unmaps
//   the window into the iconic state, which only a map request ends;
// - _NET_ACTIVE_WINDOW raises a window in the normal state, gives it the
//   focus and names it in the root's _NET_ACTIVE_WINDOW; an iconic window
//   stays as it is;
// - the root's _NET_CLIENT_LIST and _NET_CLIENT_LIST_STACKING follow.
// Xlib stays in the .cpp file.

#include <memory>
#include <string>
#include <vector>

namespace kestrilo::testing {

class X11TestWindowManager {
public:
    using WindowId = unsigned long;

    explicit X11TestWindowManager(const std::string& display);
    ~X11TestWindowManager();
    X11TestWindowManager(const X11TestWindowManager&) = delete;
    X11TestWindowManager& operator=(const X11TestWindowManager&) = delete;

    // Whether it took the root (no other window manager there).
    [[nodiscard]] bool running() const;

    // Where a window is, as the manager keeps it.
    struct Place {
        bool managed = false;
        bool iconic = false;
        bool top = false;     // shown above every other window shown
        bool active = false;  // the root's _NET_ACTIVE_WINDOW
        bool operator==(const Place&) const = default;
    };
    // In the normal state, on top and active.
    static const Place front;
    [[nodiscard]] Place placeOf(WindowId window) const;
    // Waits (up to 20 s, only so that a broken test ends) until the window
    // is at `wanted`; answers whether it got there.
    bool awaitPlace(WindowId window, Place wanted) const;

    // The user's click on the window's minimize button.
    void minimize(WindowId window);

    // Each _NET_ACTIVE_WINDOW that came: the window, the source indication
    // and the time it carried.
    struct Activation {
        WindowId window = 0;
        long source = 0;
        unsigned long time = 0;
        bool operator==(const Activation&) const = default;
    };
    [[nodiscard]] std::vector<Activation> activations() const;
    // The server's time now.
    [[nodiscard]] unsigned long serverTime();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

inline constexpr X11TestWindowManager::Place X11TestWindowManager::front{.managed = true, .top = true, .active = true};

std::string describe(const X11TestWindowManager::Place& place);

}  // namespace kestrilo::testing
