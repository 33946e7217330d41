#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/WindowServer.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {

// The window list and the monitors of an X server, as a window manager
// publishes them (EWMH) and RandR reports them, on a connection of its own.
//
// Windows: the managed client windows (_NET_CLIENT_LIST_STACKING, else
// _NET_CLIENT_LIST), front to back; the number is the window id, the owner
// the window's _NET_WM_PID (left out for a window of another machine, by
// WM_CLIENT_MACHINE), the owner name its WM_CLASS class, the bounds its area
// in root coordinates. A window in the full-screen state
// (_NET_WM_STATE_FULLSCREEN) has the bounds of the monitor it is on (the
// smallest holding its middle), as the window manager gives it; docks are at layer 20, desktop windows are
// desktop elements, every other window at layer 0; a window that is not
// viewable or is hidden (_NET_WM_STATE_HIDDEN) is off screen.
// Displays: the RandR monitors, the id being the monitor's name atom; the
// whole screen as display 1 when RandR has none.
// A list too long to be read at once (beyond a few hundred windows, as a
// window manager gone wrong may list tens of thousands of ids) is gone
// through on the `service` loop a batch per turn, and windowList() answers
// from the last pass finished there (nothing before the first), beginning
// the next; without a service loop it is read at once whatever its length.
// Every member is callable from any thread.
class X11WindowServer final : public WindowServer {
public:
    static constexpr std::int64_t dockLayer = 20;

    static std::expected<std::unique_ptr<X11WindowServer>, Error> open(const std::string& display,
                                                                       std::shared_ptr<RunLoop> service = nullptr);
    ~X11WindowServer() override;

    std::optional<std::vector<WindowInfo>> windowList(std::uint32_t options,
                                                      std::uint32_t relativeToWindow) const override;
    std::vector<DisplayID> activeDisplays() const override;
    Rect displayBounds(DisplayID display) const override;
    // The monitor within the window manager's work area of the current
    // desktop (_NET_WORKAREA, which leaves the panels out).
    Rect displayVisibleBounds(DisplayID display) const override;

    // Windows by their _NET_WM_NAME (else WM_NAME) among the windows of
    // windowList, read as it reads them (a long list as the service loop last
    // went through it, so none is found before its first pass has finished;
    // a caller asks again); minimize is ICCCM's
    // WM_CHANGE_STATE to IconicState, a zoom toggles _NET_WM_STATE's
    // MAXIMIZED_VERT and MAXIMIZED_HORZ, close is _NET_CLOSE_WINDOW: client
    // messages to the root that the window manager carries out. To bring a
    // window forward, one in the iconic state (WM_STATE) is mapped, which the
    // window manager takes as the request to return it to the normal state
    // (ICCCM), and _NET_ACTIVE_WINDOW asks it to raise and focus the window,
    // as a pager on the user's behalf, with the server's time of the request.
    bool actsOnWindows() const override { return true; }
    std::optional<std::uint32_t> windowTitled(const std::string& title) const override;
    std::optional<bool> windowZoomed(std::uint32_t window) const override;
    bool setWindowClass(std::uint32_t window, const std::string& instance, const std::string& className) override;
    bool requestWindow(std::uint32_t window, WindowRequest request) override;
    // By the root's _NET_SUPPORTED: minimizing needs _NET_WM_STATE_HIDDEN,
    // zooming both _NET_WM_STATE_MAXIMIZED_* (i3 has neither); closing and
    // bringing forward are always asked for.
    bool supportsRequest(WindowRequest request) const override;

    struct Impl;

private:
    explicit X11WindowServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrilo::platform
