#pragma once
// Modal alerts as notifications of the desktop's notification server: the
// alert's message and informative text, its buttons as the notification's
// actions (a click on the notification itself is the default button). The
// answer is the button whose action the user invoked; a notification closed
// without one answers as Escape would (the default button when the alert has
// no Escape button); one the server let expire, unanswered, answers so too,
// and is logged.
//
// On a thread that runs a RunLoop (the program's main thread) the alert
// waits as a modal alert does, in a modal turn of that loop (see SimAlerts),
// for the server's answers too; elsewhere it blocks. A server that cannot
// show actions, or none at all, gets the alert's text only when it has a
// single button, and the alert is answered at once as a dismissal would,
// which is logged.

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Alerts.h"
#include "platform/Error.h"
#include "platform/Image.h"
#include "platform/dbus/NotificationServer.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

class DbusAlerts final : public Alerts {
public:
    using Report = std::function<void(const std::string& line)>;

    // `picture`: the program's icon, shown beside every alert's text (none
    // when empty). `title`: the summary of an alert whose message is a
    // sentence rather than a title (see textOf).
    DbusAlerts(std::shared_ptr<NotificationServer> server, Report report, Image picture, std::string title);

    // The most of a message that goes in a notification's summary. Servers
    // show the summary as one bold line that some (MATE's) never wrap, so a
    // longer message goes in the body, under `title`.
    static constexpr std::size_t longestSummary = 48;
    ~DbusAlerts() override;

    std::size_t runModal(const Alert& alert) override;
    // Takes the alert that waits off the screen, its buttons with it, and
    // returns once the server has it (or after NotificationServer::closeWait):
    // for an end of the program that does not wait for the answer. Any
    // thread; needs neither the main thread nor the alert's answer. An alert
    // the server has not named yet is waited for up to a second.
    void withdraw();

private:
    static std::size_t dismissed(const Alert& alert) { return alert.escapeButton.value_or(0); }

    // One alert on its way: what the server answered so far, and the
    // user's answer. Shared with the calls to the server, whose answers
    // may come after the alert was given up (the program is ending).
    struct Waiting {
        explicit Waiting(const Alert& alert) : alert(alert) {}
        const Alert alert;
        std::shared_ptr<RunLoop> loop;  // where runModal waits, if on a loop
        std::mutex mutex;
        std::condition_variable changed;
        // Under the mutex.
        std::optional<std::expected<std::vector<std::string>, Error>> capabilities;
        std::optional<std::expected<std::uint32_t, Error>> shown;
        std::optional<std::size_t> answer;
        bool expired = false;  // the answer is the server's expiry, not the user's
        // Outcomes that came before Notify's answer named the id.
        struct Early {
            std::uint32_t id;
            std::optional<std::string> action;
            bool expired;
        };
        std::vector<Early> early;

        // Under the mutex: takes `action` (or a dismissal, or an expiry) as
        // the answer when it is one.
        bool take(const std::optional<std::string>& action, bool expired);
        // Without the mutex: wakes the wait.
        void wake();
        // Waits in a modal turn of the loop (or blocks off a loop) until
        // `ready` holds under the mutex; false when the program was told to
        // stop first.
        bool await(const std::function<bool()>& ready);
    };

    std::size_t ask(const std::shared_ptr<Waiting>& waiting);
    // The alert's text as a notification's summary and body.
    void textOf(const Alert& alert, NotificationServer::Notification& notification) const;

    std::shared_ptr<NotificationServer> server_;
    Report report_;
    Image picture_;
    std::string title_;
    Subscription listener_;
    std::mutex mutex_;
    std::shared_ptr<Waiting> waiting_;  // under mutex_
};

}  // namespace kestrilo::platform::dbus
