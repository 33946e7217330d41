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

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/Error.h"
#include "platform/runtime/EndNotice.h"

using GDBusConnection = struct _GDBusConnection;
using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;
using GVariant = struct _GVariant;

namespace kestrilo::platform::dbus {

class BusThread {
public:
    // Connects to the bus at `address` (a D-Bus address such as
    // "unix:path=/run/user/1000/bus") and starts the thread named `name`.
    static std::expected<std::shared_ptr<BusThread>, Error> open(const std::string& address, std::string name);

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

    // What a method call answered: the reply (borrowed for the call's
    // length), or none and the error's text.
    using Reply = std::move_only_function<void(GVariant* reply, const std::string& error)>;
    struct Call {
        std::string destination;
        std::string path;
        std::string interface;
        std::string method;
        GVariant* parameters = nullptr;  // consumed when floating; none for no arguments
        std::string replyType;           // "(u)"; empty: any
        std::chrono::milliseconds timeout{0};
        // Whether the bus may start a peer that is not running to answer.
        enum class Start { ifNeeded, never } start = Start::ifNeeded;
    };
    // Calls a method of a peer without waiting for it, from any thread: the
    // call goes out on the bus thread and `done` runs there with the answer,
    // or with the error when there is no such peer, it refused, or it did
    // not answer within the call's time-out. A peer that never answers so
    // holds up only its own calls. An empty `done` asks for no answer.
    void call(Call call, Reply done);

    // The bus went away (its daemon ended with the session): told once, on
    // the bus thread, or at once to a handler set after that. This
    // connection's own close at the end is no such end.
    void onClosed(std::function<void()> handler) { closed_.onEnd(std::move(handler)); }

    [[nodiscard]] GDBusConnection* connection() const { return connection_; }
    // This connection's unique name on the bus (":1.42").
    [[nodiscard]] const std::string& uniqueName() const { return uniqueName_; }

private:
    BusThread(GDBusConnection* connection, GMainContext* context, std::string name);
    static void closed(GDBusConnection* connection, int remotePeerVanished, void* error, void* self);

    GDBusConnection* connection_;
    GMainContext* context_;
    unsigned long closedHandler_ = 0;
    EndNotice closed_;
    GMainLoop* loop_;
    std::string uniqueName_;
    std::thread thread_;
};

}  // namespace kestrilo::platform::dbus
