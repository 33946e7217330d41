#pragma once
// One status item on the session bus: its StatusNotifierItem object and its
// com.canonical.dbusmenu menu, the bus name it owns and its registration with
// the session's StatusNotifierWatcher. The panel's calls are answered on the
// bus thread from a copy of the item and its menu; opening the menu and
// choosing an item run on the main loop.
//
// DbusMenuBar makes one for each status item it adds and holds it while the
// item is held.

#include <memory>
#include <string>

#include "platform/StatusItem.h"
#include "platform/dbus/BusThread.h"
#include "platform/dbus/DbusMenuBar.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

class StatusNotifier {
public:
    // `item` is the menu bar's own and outlives the notifier's use of it: the
    // bar detaches the item before letting it go.
    [[nodiscard]] static std::shared_ptr<StatusNotifier> create(std::shared_ptr<BusThread> bus,
                                                                std::shared_ptr<RunLoop> mainLoop,
                                                                DbusMenuBar::Report report,
                                                                std::shared_ptr<DbusMenuBar::Responders> responders,
                                                                std::string busName, StatusItem* item);
    // Leaves the bus (on the bus thread, waited for).
    virtual ~StatusNotifier() = default;

    [[nodiscard]] virtual const std::string& busName() const = 0;
    // Bus thread: exports the objects, owns the name, watches for the watcher.
    virtual void start() = 0;
    // Main thread: copies the item and its menu; tells the panel what changed.
    virtual void refresh() = 0;
    // Main thread: the item is gone; nothing of it is read any more.
    virtual void detach() = 0;
};

}  // namespace kestrilo::platform::dbus
