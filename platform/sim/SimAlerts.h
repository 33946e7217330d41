#pragma once
// The simulated desktop's modal alerts. An alert waits on the thread that
// runs it until someone presses one of its buttons, from any thread: a test
// directly, or anyone through the control commands "alerts" (the alert on
// screen and those answered before) and "alertPress" ("button": a title, or
// "return" / "escape"). An answer given before the alert shows is kept for
// the next one, so that a scripted run can answer an alert of start-up.
//
// The thread that waits must not be the one that serves the control socket,
// or an answer through it could never arrive.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Alerts.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

class ControlCommands;

class SimAlerts : public Alerts {
public:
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

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Alert> showing_;
    std::optional<std::size_t> pressed_;
    std::deque<std::string> kept_;
    std::vector<std::pair<Alert, std::string>> answered_;
};

}  // namespace kestrilo::platform
