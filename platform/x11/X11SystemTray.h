#pragma once
// The freedesktop system tray of an X server: the panel's notification
// area owns the selection _NET_SYSTEM_TRAY_S<screen>, and a program docks
// an icon there by asking the selection's owner (SYSTEM_TRAY_REQUEST_DOCK)
// to embed a window of its own, which says through _XEMBED_INFO that it
// wants to be mapped. The tray sizes the window; the icon draws the picture
// that fits, over the tray's own background.
//
// On a connection of its own, served on the desktop's service loop: the
// root's MANAGER messages (a tray that comes, or comes back), the tray
// window's end, and the icon's exposures, sizes and clicks. A click with
// any button does the icon's `clicked`, on the main loop.

#include <expected>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/SystemTray.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {

class X11SystemTray final : public SystemTray {
public:
    static std::expected<std::unique_ptr<X11SystemTray>, Error> open(const std::string& display,
                                                                    std::shared_ptr<RunLoop> service,
                                                                    std::shared_ptr<RunLoop> mainLoop);
    ~X11SystemTray() override;
    X11SystemTray(const X11SystemTray&) = delete;
    X11SystemTray& operator=(const X11SystemTray&) = delete;

    bool show(Icon icon) override;
    void hide() override;
    void onDockedChanged(std::function<void(bool docked)> handler) override;

    struct Impl;

private:
    explicit X11SystemTray(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrilo::platform
