/*
 * Runs a modal alert that is answered by calls instead of a user. runModal() publishes the alert
 * and blocks until press(), from another thread or from work run during the wait, chooses a
 * button; the two meet under one mutex. Presses made while no alert shows are queued for later
 * ones. A thread with a run loop keeps turning it while it waits, and one without sleeps on the
 * condition variable.
 */
#include "platform/sim/SimAlerts.h"

#include "platform/ControlCommands.h"

namespace kestrilo::platform {

// "return" and "escape" are taken before titles, so a button titled like that is not found by its
// title. With buttons Save and Cancel, "Cancel" gives 1 and "cancel" nothing.
std::optional<std::size_t> SimAlerts::indexOf(const Alert& alert, const std::string& button) {
    if (button == "return") return alert.buttons.empty() ? std::nullopt : std::optional<std::size_t>(0);
    if (button == "escape") return alert.escapeButton;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
        if (alert.buttons[i] == button) return i;
    return std::nullopt;
}

std::size_t SimAlerts::runModal(const Alert& alert) {
    std::unique_lock lock(mutex_);
    showing_ = alert;
    pressed_.reset();
    // An answer kept for this alert; one it does not have is dropped.
    while (!kept_.empty() && !pressed_) {
        // With Later, OK and escape kept and an alert that has only OK, Later is dropped, OK
        // answers and escape stays for the next alert.
        pressed_ = indexOf(alert, kept_.front());
        kept_.pop_front();
    }
    changed_.notify_all();
    if (!pressed_ && waiting_) {
        // Unlocked so that the callback may itself call press().
        lock.unlock();
        waiting_(alert);
        lock.lock();
    }
    if (auto* loop = RunLoop::current(); loop && !pressed_) {
        // Set before unlocking, so that a press from now on finds the loop it has to wake.
        turning_ = loop->shared_from_this();
        lock.unlock();
        const bool pressed = loop->runModal([this] {
            std::lock_guard held(mutex_);
            return pressed_.has_value();
        });
        lock.lock();
        turning_.reset();
        // The loop's wait ended without an answer: the escape button counts as pressed, or the
        // first one if there is none.
        if (!pressed && !pressed_) pressed_ = alert.escapeButton.value_or(0);
    }
    // Passes at once when the answer is already there; without a loop, this is the wait itself.
    changed_.wait(lock, [&] { return pressed_.has_value(); });
    std::size_t index = *pressed_;
    answered_.emplace_back(alert, alert.buttons.at(index));
    showing_.reset();
    pressed_.reset();
    changed_.notify_all();
    return index;
}

bool SimAlerts::press(const std::string& button) {
    std::shared_ptr<RunLoop> turning;
    {
        std::lock_guard lock(mutex_);
        if (!showing_) {
            // Accepted unchecked, as there is no alert to compare with; runModal() sorts out names
            // that do not fit.
            kept_.push_back(button);
            return true;
        }
        auto index = indexOf(*showing_, button);
        if (!index) return false;
        pressed_ = index;
        changed_.notify_all();
        // Copied under the lock and used after it, because the modal wait's check takes the same
        // mutex.
        turning = turning_;
    }
    // The modal wait looks at the answer on its next turn; should the wait
    // have ended meanwhile, the empty block runs in the default mode.
    if (turning) turning->perform([] {}, RunLoop::commonModes);
    return true;
}

std::optional<Alert> SimAlerts::showing() const {
    std::lock_guard lock(mutex_);
    return showing_;
}

std::vector<std::pair<Alert, std::string>> SimAlerts::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

// The handlers hold a plain `this`, so the returned subscriptions must end before this object
// does.
std::vector<Subscription> SimAlerts::registerCommands(ControlCommands& commands) {
    using Json = nlohmann::json;
    using Answer = ControlCommands::Answer;
    auto toJson = [](const Alert& alert) {
        return Json{{"message", alert.message}, {"informativeText", alert.informativeText}, {"buttons", alert.buttons}};
    };
    std::vector<Subscription> subs;
    subs.push_back(commands.addSync("alerts", "the modal alert on screen and those answered before",
                                    [this, toJson](const Json&) -> Answer {
                                        Json answeredList = Json::array();
                                        for (const auto& [alert, button] : answered()) {
                                            Json entry = toJson(alert);
                                            entry["pressed"] = button;
                                            answeredList.push_back(std::move(entry));
                                        }
                                        auto current = showing();
                                        return Json{{"showing", current ? toJson(*current) : Json()},
                                                    {"answered", std::move(answeredList)}};
                                    }));
    subs.push_back(commands.addSync("alertPress",
                                    "presses \"button\" (a title, return or escape) on the modal alert, or keeps it "
                                    "for the next one",
                                    [this](const Json& request) -> Answer {
                                        auto button = request.find("button");
                                        if (button == request.end() || !button->is_string())
                                            return fail("\"button\" must be a text");
                                        if (!press(button->get<std::string>()))
                                            return fail("the alert has no such button");
                                        return Json::object();
                                    }));
    return subs;
}

}  // namespace kestrilo::platform
