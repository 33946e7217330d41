#pragma once
// A desktop with what a Linux session offers over D-Bus on top of the
// desktop the program runs on: the status items in the panel
// (StatusNotifierItem and dbusmenu), the modal alerts and passing notices
// as notifications, the open panel as the desktop portal's file chooser, and
// the wake notification from logind on the system bus. Input, windows and Accessibility stay the desktop's own.
//
// Each bus has its own thread (BusThread); what the program must do is
// handed to the main loop.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Alerts.h"
#include "platform/Desktop.h"
#include "platform/Error.h"
#include "platform/Image.h"
#include "platform/Notices.h"
#include "platform/OpenPanel.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

class BusThread;
class DbusMenuBar;
class DbusWorkspace;
class DbusAlerts;
class DbusNotices;
class NotificationServer;
class PortalOpenPanel;

class DbusDesktop final : public Desktop {
public:
    using Report = std::function<void(const std::string& line)>;

    struct Options {
        std::string application;  // the name notifications are sent under
        // The program's desktop entry (without ".desktop") and icon name,
        // which notifications carry so that servers show its icon.
        std::string desktopEntry = {};
        std::string iconName = {};
        std::shared_ptr<RunLoop> mainLoop;
        Report report;
        // None: the session's and the system's own.
        std::optional<std::string> sessionAddress;
        std::optional<std::string> systemAddress;
        // The program's icon, the picture beside every alert's text.
        Image alertPicture = {};
    };

    // Fails without a session bus. Without a system bus it works all the
    // same, with no wake notification, which it logs.
    static std::expected<std::unique_ptr<DbusDesktop>, Error> open(Desktop& desktop, Options options);
    ~DbusDesktop() override;

    InputEvents& inputEvents() override { return desktop_.inputEvents(); }
    Workspace& workspace() override;
    WindowServer& windowServer() override { return desktop_.windowServer(); }
    Accessibility& accessibility() override { return desktop_.accessibility(); }
    bool followsScrollSpeed() const override { return desktop_.followsScrollSpeed(); }
    MenuBar& menuBar() override;

    // The session bus went away (the session it served has ended): once, on
    // the bus's thread; at once when set after that.
    void onSessionEnded(std::function<void()> handler);

    Alerts& alerts();
    // The alert that waits goes off the screen (see DbusAlerts::withdraw).
    void withdrawAlerts();
    Notices& notices();
    OpenPanel& openPanel();

private:
    DbusDesktop(Desktop& desktop, Options options);

    Desktop& desktop_;
    Options options_;
    std::shared_ptr<BusThread> session_;
    std::shared_ptr<BusThread> system_;
    std::shared_ptr<NotificationServer> server_;
    std::unique_ptr<DbusMenuBar> menuBar_;
    std::unique_ptr<DbusWorkspace> workspace_;
    std::unique_ptr<DbusAlerts> alerts_;
    std::unique_ptr<DbusNotices> notices_;
    std::unique_ptr<PortalOpenPanel> openPanel_;
};

}  // namespace kestrilo::platform::dbus
