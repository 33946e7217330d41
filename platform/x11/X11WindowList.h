#pragma once
// The windows of the window manager's stacking list as the window list
// tells them, read over an X connection of its own (XCB): the requests for
// a batch of windows all go out before the first answer is read, and a
// window is asked for its place and properties only once the server has
// said it exists, so that a list of ids naming no window costs two small
// requests each. From one thread at a time. For the .cpp files of
// platform/x11.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Rect.h"

namespace kestrilo::platform {

// What one listed window tells.
struct ListedWindow {
    std::uint32_t window = 0;
    Rect bounds;              // its area in root coordinates
    bool fullscreen = false;  // _NET_WM_STATE_FULLSCREEN
    bool onScreen = false;    // viewable and not _NET_WM_STATE_HIDDEN
    bool dock = false;        // _NET_WM_WINDOW_TYPE_DOCK
    bool desktop = false;     // _NET_WM_WINDOW_TYPE_DESKTOP
    std::optional<std::int64_t> pid;      // _NET_WM_PID, unless WM_CLIENT_MACHINE names another machine
    std::optional<std::string> className; // WM_CLASS's class
    std::optional<std::string> title;     // _NET_WM_NAME, else WM_NAME
};

class X11WindowList {
public:
    using WindowId = std::uint32_t;

    // None when the display cannot be opened.
    static std::unique_ptr<X11WindowList> open(const std::string& display, std::string host);
    ~X11WindowList();
    X11WindowList(const X11WindowList&) = delete;
    X11WindowList& operator=(const X11WindowList&) = delete;

    // The managed windows bottom to top (_NET_CLIENT_LIST_STACKING, else
    // _NET_CLIENT_LIST, else the root's children); none when the server is gone.
    std::optional<std::vector<WindowId>> windows();
    // What each of `windows` tells, in their order; those that are no window
    // (or went meanwhile) are left out.
    std::vector<ListedWindow> describe(std::span<const WindowId> windows);

    struct Impl;

private:
    explicit X11WindowList(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrilo::platform
