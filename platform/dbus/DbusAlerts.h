#pragma once
// Modal alerts as notifications of the desktop's notification server: the
// alert's message and informative text, its buttons as the notification's
// actions (a click on the notification itself is the default button). The
// answer is the button whose action the user invoked; a notification closed
// without one answers as Escape would (the default button when the alert has
// no Escape button).
//
// On a thread that runs a RunLoop (the program's main thread) the alert
// waits as a modal alert does, in a modal turn of that loop (see SimAlerts);
// elsewhere it blocks. A server that cannot show actions, or none at all,
// gets the alert's text only when it has a single button, and the alert is
// answered at once as a dismissal would, which is logged.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Alerts.h"
#include "platform/dbus/NotificationServer.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

class DbusAlerts final : public Alerts {
public:
    using Report = std::function<void(const std::string& line)>;

    DbusAlerts(std::shared_ptr<NotificationServer> server, Report report);
    ~DbusAlerts() override;

    std::size_t runModal(const Alert& alert) override;

private:
    static std::size_t dismissed(const Alert& alert) { return alert.escapeButton.value_or(0); }

    std::shared_ptr<NotificationServer> server_;
    Report report_;
    Subscription listener_;

    // The alert waiting, under the lock.
    struct Waiting {
        std::uint32_t id = 0;
        std::optional<std::size_t> answer;
        const Alert* alert = nullptr;
        std::shared_ptr<RunLoop> loop;
        // Outcomes that came before Notify's answer named the id.
        std::vector<std::pair<std::uint32_t, std::optional<std::string>>> early;
    };
    // Under the lock: takes `action` (or a dismissal) as the answer when it is one.
    static bool take(Waiting& waiting, const std::optional<std::string>& action);
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<Waiting> waiting_;
};

}  // namespace kestrilo::platform::dbus
