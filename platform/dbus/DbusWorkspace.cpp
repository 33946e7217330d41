/*
 * Adds wakes reported by logind to those the desktop's workspace reports itself. The constructor
 * sets up, on the system bus thread, a watch that keeps the unique name of logind's current owner
 * and a subscription to its sleep signal. A signal that passes the checks goes through woke() to
 * the observer list, and from there each observer's handler is queued on its own run loop. Without
 * a system bus no watch is made and observe() passes straight through.
 */
#include "platform/dbus/DbusWorkspace.h"

#include <gio/gio.h>

#include <atomic>

namespace kestrilo::platform::dbus {

namespace {
constexpr const char* login = "org.freedesktop.login1";
}

DbusWorkspace::DbusWorkspace(Workspace& desktopWorkspace, std::shared_ptr<BusThread> system)
    : workspace_(desktopWorkspace), system_(std::move(system)) {
    if (!system_) return;
    // Waits, so that both registrations are in place when the constructor returns; they are made
    // on the bus thread because their callbacks touch owner_ there.
    system_->performAndWait([this] {
        GDBusConnection* connection = system_->connection();
        ownerWatch_ = g_bus_watch_name_on_connection(
            connection, login, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char* owner, gpointer self) {
                // The unique name, such as ":1.5", which is also what a signal carries as its
                // sender.
                static_cast<DbusWorkspace*>(self)->owner_ = owner;
            },
            [](GDBusConnection*, const char*, gpointer self) { static_cast<DbusWorkspace*>(self)->owner_.clear(); },
            this, nullptr);
        subscription_ = g_dbus_connection_signal_subscribe(
            connection, login, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
               gpointer self) {
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
                gboolean goingToSleep = TRUE;
                g_variant_get(parameters, "(b)", &goingToSleep);
                // The argument is true before the machine sleeps and false once it is back, so
                // only false is a wake.
                if (!goingToSleep) static_cast<DbusWorkspace*>(self)->woke(sender);
            },
            this, nullptr);
    });
}

DbusWorkspace::~DbusWorkspace() {
    // The callbacks hold a bare pointer to this object, so both registrations are removed on their
    // own thread, and waited for, before the members go.
    if (!system_) return;
    system_->performAndWait([this] {
        if (ownerWatch_) g_bus_unwatch_name(ownerWatch_);
        if (subscription_) g_dbus_connection_signal_unsubscribe(system_->connection(), subscription_);
    });
}

void DbusWorkspace::woke(const char* sender) {
    // Another client of the system bus cannot pass for logind.
    if (owner_.empty() || !sender || owner_ != sender) return;
    wakes_.notify();
}

Subscription DbusWorkspace::observe(Event event, std::shared_ptr<RunLoop> deliverOn,
                                    std::function<void(const Notification&)> handler) {
    // Only didWake has a second source; other events need nothing beyond the desktop's own
    // observation.
    if (event != Event::didWake || !system_) return workspace_.observe(event, std::move(deliverOn), std::move(handler));
    // The desktop's own wakes (a simulated one) still count.
    auto shared = std::make_shared<std::function<void(const Notification&)>>(std::move(handler));
    // Cancelling cannot take back a call already queued on the loop, so each queued call looks at
    // this flag just before it runs the handler.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto own = workspace_.observe(event, deliverOn, [shared](const Notification& n) { (*shared)(n); });
    // Weak, so that an observer in the list does not keep its run loop alive; once the loop is
    // gone a wake is dropped.
    std::weak_ptr<RunLoop> loop = deliverOn;
    auto woken = wakes_.add([loop, shared, alive] {
        if (auto target = loop.lock())
            target->perform([shared, alive] {
                if (alive->load()) (*shared)(Notification{Event::didWake, std::nullopt});
            });
    });
    return Subscription([alive, own = std::move(own), woken = std::move(woken)]() mutable {
        // Cleared first, so that wakes already queued are silenced before the two sources are
        // cancelled.
        alive->store(false);
        woken.cancel();
        own.cancel();
    });
}

}  // namespace kestrilo::platform::dbus
