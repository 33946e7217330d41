#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "platform/Desktop.h"
#include "platform/Error.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/EndNotice.h"
#include "platform/runtime/Subscription.h"
#include "platform/x11/X11Accessibility.h"
#include "platform/x11/X11Input.h"
#include "platform/x11/X11SystemTray.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"

namespace kestrilo::platform {

// The desktop of an X server: input, taps and the cursor (X11Input), the
// window list and monitors (X11WindowServer), the applications
// (X11Workspace, which also opens applications), the system tray
// (X11SystemTray) and trust (always). What X
// has no part in comes from the desktop given in the options: the menu bar,
// and opening addresses and files, icons and the wake notification.
//
// Owns the service thread "Kestrilo X11", whose loop follows the session's
// root-window changes and gives borrowed key codes back. Destroying the
// desktop releases every key and button its posts still hold down.
//
// The X server ends with the session that started it (a logout): the
// desktop tells so once, on the service thread, through onEnded. Every
// call on it after that does nothing.
class X11Desktop final : public Desktop {
public:
    struct Options {
        std::string display;
        std::shared_ptr<Clock> clock = systemClock();
        Workspace* opener = nullptr;
        MenuBar* menuBar = nullptr;
    };

    static constexpr std::string_view serviceThreadName = "Kestrilo X11";

    static std::expected<std::unique_ptr<X11Desktop>, Error> open(Options options);
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    InputEvents& inputEvents() override { return *input_; }
    Workspace& workspace() override { return *workspace_; }
    WindowServer& windowServer() override { return *windows_; }
    Accessibility& accessibility() override { return accessibility_; }
    MenuBar& menuBar() override { return *menuBar_; }
    bool followsScrollSpeed() const override { return false; }

    // The server went away; a handler set after that is called at once.
    void onEnded(std::function<void()> handler) { ended_.onEnd(std::move(handler)); }

    // The panel's notification area (XEmbed); none when it cannot be watched.
    SystemTray* systemTray() { return tray_.get(); }

    X11Input& input() { return *input_; }
    const std::string& display() const { return display_; }

private:
    X11Desktop() = default;

    std::string display_;
    std::shared_ptr<RunLoop> service_;
    std::thread serviceThread_;
    std::unique_ptr<X11Input> input_;
    std::unique_ptr<X11WindowServer> windows_;
    std::unique_ptr<X11Workspace> workspace_;
    std::unique_ptr<X11SystemTray> tray_;
    X11Accessibility accessibility_;
    MenuBar* menuBar_ = nullptr;
    // A connection that asks nothing, so that all it ever reads is its end.
    struct EndWatch;
    std::unique_ptr<EndWatch> endWatch_;
    EndNotice ended_;
};

}  // namespace kestrilo::platform
