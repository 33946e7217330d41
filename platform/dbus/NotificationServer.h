#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the
// session bus) as the alerts and the notices use it: what it can do, showing
// and closing a notification, and what the user did with one (an action
// invoked, or the notification closed). Only signals sent by the server
// itself count.
//
// Only an id that the server running now gave and has not closed is ever
// replaced or closed: a server counts its ids afresh when it starts again,
// and another program's notification may carry the same id. An id is
// forgotten when the server says it closed it, when it is closed here, and
// when the name org.freedesktop.Notifications changes owner (and the id of an
// answer that came across such a change is never taken: either server may
// have given it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Image.h"
#include "platform/dbus/BusThread.h"
#include "platform/runtime/ObserverList.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform::dbus {

class NotificationServer {
public:
    struct Notification {
        std::string summary;
        std::string body;
        std::vector<std::pair<std::string, std::string>> actions;  // key and label
        Image image;                                               // none when empty
        std::int32_t expireTimeout = -1;                           // ms; 0 never, -1 the server's choice
        std::uint32_t replaces = 0;                                 // the id it replaces, 0 none
        std::uint8_t urgency = 1;                                   // 0 low, 1 normal, 2 critical
    };
    // What became of a notification: the action's key, or nothing when it
    // was closed without one; `expired` when the server closed it because
    // its time was up, which some servers (Budgie's) do to any notification.
    using Outcome = std::function<void(std::uint32_t id, std::optional<std::string> action, bool expired)>;

    // Who sends the notifications: the name the server shows as the sender,
    // the program's desktop entry (its file name without ".desktop", by
    // which a server finds the program's icon and settings) and its icon's
    // name in the icon theme; an empty one is left out.
    struct Sender {
        std::string application;
        std::string desktopEntry;
        std::string icon;
    };
    static std::shared_ptr<NotificationServer> create(std::shared_ptr<BusThread> session, Sender sender);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    template <class T>
    using Answer = std::move_only_function<void(std::expected<T, Error>)>;
    // Calls to the server from any thread, none waiting for it: each answer
    // comes on the bus thread, or the error's text when there is no server,
    // it refused, or it did not answer within `callTimeout`.
    void capabilities(Answer<std::vector<std::string>> answer);
    // An empty `answer` when the id is of no interest. A `replaces` that is
    // not the server's own (as above) goes out as 0, a new notification.
    void notify(const Notification& notification, Answer<std::uint32_t> answer);
    // Nothing is sent for an id that is not the server's own.
    void close(std::uint32_t id);
    // As close, and waits until the server has answered, or for `closeWait`
    // at most: for an end of the program, which may come before a call left
    // to go out later has gone. Any thread but the bus thread.
    void closeNow(std::uint32_t id);
    static constexpr std::chrono::milliseconds closeWait{1000};

    static constexpr std::chrono::milliseconds callTimeout{5000};

    // Called on the bus thread for every outcome until the handle ends; the
    // handle may outlive the server.
    [[nodiscard]] Subscription addListener(Outcome outcome);

    static constexpr const char* name = "org.freedesktop.Notifications";

private:
    NotificationServer(std::shared_ptr<BusThread> session, Sender sender)
        : session_(std::move(session)), sender_(std::move(sender)) {}
    // Bus thread: the ids of the server now running that it has not
    // closed, and how often the name changed owner. Shared with the
    // answers, which may come after the server object is gone.
    struct Given {
        std::set<std::uint32_t> open;
        std::uint64_t owners = 0;
    };

    void subscribe();
    void ownerChanged(const std::string& owner);
    void deliver(const char* sender, std::uint32_t id, const std::optional<std::string>& action, bool expired);

    std::shared_ptr<BusThread> session_;
    const Sender sender_;
    std::shared_ptr<Given> given_ = std::make_shared<Given>();
    // Bus thread: the server's unique name while it runs.
    std::string owner_;
    unsigned ownerWatch_ = 0;
    unsigned actionSubscription_ = 0;
    unsigned closedSubscription_ = 0;
    ObserverList<std::uint32_t, std::optional<std::string>, bool> listeners_;
};

}  // namespace kestrilo::platform::dbus
