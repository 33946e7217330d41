#pragma once
// One connection to a message bus (the session's or the system's) with a
// thread of its own that runs GLib's main context for it: every signal,
// method call and reply of the connection is handled on that thread, and
// the backends built on it hand what the program must do to the program's
// run loops. GLib's types stay out of this header.
//
// Any thread may perform work on the bus thread; the connection may be used
// from any thread (GDBus is thread-safe), but subscriptions and exported
// objects are made on the bus thread, so that their callbacks run there.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using GDBusConnection = struct _GDBusConnection;
using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;

namespace kestrilo::platform::dbus {

class BusThread {
public:
    // Connects to the bus at `address` (a D-Bus address such as
    // "unix:path=/run/user/1000/bus") and starts the thread named `name`.
    static std::expected<std::shared_ptr<BusThread>, std::string> open(const std::string& address, std::string name);

    // The session bus of this login, from DBUS_SESSION_BUS_ADDRESS or the
    // user's runtime folder; none when there is no session bus.
    static std::optional<std::string> sessionAddress();
    // The system bus, from DBUS_SYSTEM_BUS_ADDRESS or its standard socket.
    static std::optional<std::string> systemAddress();

    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    // Runs `work` on the bus thread (at once when called there).
    void perform(std::move_only_function<void()> work);
    // As perform, and waits until it has run.
    void performAndWait(std::move_only_function<void()> work);
    [[nodiscard]] bool isCurrent() const;

    [[nodiscard]] GDBusConnection* connection() const { return connection_; }
    // This connection's unique name on the bus (":1.42").
    [[nodiscard]] const std::string& uniqueName() const { return uniqueName_; }

private:
    BusThread(GDBusConnection* connection, std::string name);

    GDBusConnection* connection_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::string uniqueName_;
    std::thread thread_;
};

}  // namespace kestrilo::platform::dbus
