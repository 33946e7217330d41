/*
 * Connects to the session bus and, where there is one, the system bus, and builds on those
 * connections the parts that stand in for some of the given desktop's own. open() does all the
 * wiring in one pass; the accessors afterwards only dereference what it made, so none of them
 * checks for null. The session connection is a precondition for everything here, while a null
 * system connection goes on to the workspace, which then relies on the desktop alone. Alerts and
 * notices share one notification server object.
 */
#include "platform/dbus/DbusDesktop.h"

#include "platform/dbus/BusThread.h"
#include "platform/dbus/DbusAlerts.h"
#include "platform/dbus/DbusMenuBar.h"
#include "platform/dbus/DbusNotices.h"
#include "platform/dbus/DbusWorkspace.h"
#include "platform/dbus/NotificationServer.h"
#include "platform/dbus/PortalOpenPanel.h"

namespace kestrilo::platform::dbus {

std::expected<std::unique_ptr<DbusDesktop>, Error> DbusDesktop::open(Desktop& desktop, Options options) {
    auto sessionAddress = options.sessionAddress ? options.sessionAddress : BusThread::sessionAddress();
    if (!sessionAddress) return fail("no session bus");
    auto session = BusThread::open(*sessionAddress, "Kestrilo session bus");
    if (!session) return fail("the session bus: " + session.error().message);

    // The options move into the object here, so every later step reads them from made->options_;
    // the parameter is moved-from after this line.
    std::unique_ptr<DbusDesktop> made(new DbusDesktop(desktop, std::move(options)));
    made->session_ = std::move(*session);
    // A reference into the object on the heap, which stays valid when the unique_ptr is returned.
    const auto& report = made->options_.report;
    auto systemAddress = made->options_.systemAddress ? made->options_.systemAddress : BusThread::systemAddress();
    if (systemAddress) {
        if (auto system = BusThread::open(*systemAddress, "Kestrilo system bus")) {
            made->system_ = std::move(*system);
        } else {
            report("wake: no system bus (" + system.error().message + "); no wake notification");
        }
    } else {
        report("wake: no system bus; no wake notification");
    }
    // Has to come before the alerts and the notices, which are both handed this pointer.
    made->server_ = NotificationServer::create(
        made->session_, {made->options_.application, made->options_.desktopEntry, made->options_.iconName});
    made->menuBar_ =
        std::make_unique<DbusMenuBar>(desktop.menuBar(), made->session_, made->options_.mainLoop, report);
    made->workspace_ = std::make_unique<DbusWorkspace>(desktop.workspace(), made->system_);
    made->alerts_ = std::make_unique<DbusAlerts>(made->server_, report, made->options_.alertPicture,
                                                 made->options_.application);
    made->notices_ = std::make_unique<DbusNotices>(made->session_, made->server_, report);
    made->openPanel_ = std::make_unique<PortalOpenPanel>(made->session_, made->options_.mainLoop, report);
    return made;
}

DbusDesktop::DbusDesktop(Desktop& desktop, Options options) : desktop_(desktop), options_(std::move(options)) {}

// Defaulted here, where the included headers make the member types complete. Members go in reverse
// order of declaration, so the panel, notices, alerts, workspace and menu bar are destroyed before
// this object lets go of the server and the buses.
DbusDesktop::~DbusDesktop() = default;

void DbusDesktop::onSessionEnded(std::function<void()> handler) { session_->onClosed(std::move(handler)); }

Workspace& DbusDesktop::workspace() { return *workspace_; }
MenuBar& DbusDesktop::menuBar() { return *menuBar_; }
Alerts& DbusDesktop::alerts() { return *alerts_; }
void DbusDesktop::withdrawAlerts() { alerts_->withdraw(); }
Notices& DbusDesktop::notices() { return *notices_; }
OpenPanel& DbusDesktop::openPanel() { return *openPanel_; }

}  // namespace kestrilo::platform::dbus
