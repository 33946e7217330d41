#pragma once
// The simulated desktop's modal alerts. An alert waits until someone presses
// one of its buttons, from any thread: a test directly, or anyone through the
// control commands "alerts" (the alert on screen and those answered before)
// and "alertPress" ("button": a title, or "return" / "escape"). An answer
// given before the alert shows is kept for the next one, so that a scripted
// run can answer an alert of start-up.
//
// Run on a thread that runs a RunLoop (the program's main thread), the alert
// waits as a desktop's modal alert does, in a modal event loop: it turns that
// loop in its modal mode (RunLoop::runModal), in which the control socket
// keeps being served while the program's own blocks, timers and watches wait
// for the answer. On any other thread it simply blocks. Should the loop be
// told to stop while the alert waits, the alert is dismissed as Escape would
// dismiss it (its default button when it has no Escape button).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Alerts.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

class ControlCommands;

class SimAlerts : public Alerts {
public:
    // Told of an alert once, as it starts to wait for an answer (not for one
    // answered at once by a kept answer), on the thread that shows it and
    // without a lock held: where nothing else shows the alert, what says
    // that one waits.
    using Waiting = std::function<void(const Alert& alert)>;

    explicit SimAlerts(Waiting waiting = {}) : waiting_(std::move(waiting)) {}

    std::size_t runModal(const Alert& alert) override;

    // Presses `button` (a title, "return" or "escape") on the alert on screen,
    // or keeps it for the next alert. False when the alert on screen has no
    // such button (nothing is pressed then).
    bool press(const std::string& button);

    [[nodiscard]] std::optional<Alert> showing() const;
    // The alerts answered so far with the title pressed, oldest first.
    [[nodiscard]] std::vector<std::pair<Alert, std::string>> answered() const;

    [[nodiscard]] std::vector<Subscription> registerCommands(ControlCommands& commands);

private:
    static std::optional<std::size_t> indexOf(const Alert& alert, const std::string& button);

    const Waiting waiting_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Alert> showing_;
    std::optional<std::size_t> pressed_;
    std::deque<std::string> kept_;
    std::vector<std::pair<Alert, std::string>> answered_;
    std::shared_ptr<RunLoop> turning_;  // the loop turning while the alert waits
};

}  // namespace kestrilo::platform
