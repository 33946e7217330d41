#include "platform/dbus/DbusAlerts.h"

#include <algorithm>

#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

namespace {

constexpr const char* defaultAction = "default";

std::optional<std::size_t> buttonOf(const Alert& alert, const std::string& key) {
    if (key == defaultAction) return alert.buttons.empty() ? std::nullopt : std::optional<std::size_t>(0);
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        key.size() > 4)
        return std::nullopt;
    const std::size_t index = std::stoul(key);
    if (index >= alert.buttons.size()) return std::nullopt;
    return index;
}

}  // namespace

DbusAlerts::DbusAlerts(std::shared_ptr<NotificationServer> server, Report report)
    : server_(std::move(server)), report_(std::move(report)) {
    listener_ = server_->addListener([this](std::uint32_t id, std::optional<std::string> action) {
        std::shared_ptr<RunLoop> loop;
        {
            std::lock_guard lock(mutex_);
            if (!waiting_ || waiting_->answer) return;
            if (waiting_->id == 0) {
                waiting_->early.emplace_back(id, std::move(action));
                return;
            }
            if (waiting_->id != id || !take(*waiting_, action)) return;
            loop = waiting_->loop;
            answered_.notify_all();
        }
        // The modal wait looks at the answer on its next turn.
        if (loop) loop->perform([] {}, RunLoop::modalMode);
    });
}

bool DbusAlerts::take(Waiting& waiting, const std::optional<std::string>& action) {
    if (action) {
        auto button = buttonOf(*waiting.alert, *action);
        if (!button) return false;
        waiting.answer = button;
    } else {
        waiting.answer = dismissed(*waiting.alert);
    }
    return true;
}

DbusAlerts::~DbusAlerts() { listener_.cancel(); }

std::size_t DbusAlerts::runModal(const Alert& alert) {
    const auto capabilities = server_->capabilities();
    const bool actions =
        capabilities && std::find(capabilities->begin(), capabilities->end(), "actions") != capabilities->end();
    const std::string pressed = alert.buttons.empty() ? std::string() : alert.buttons.at(dismissed(alert));
    if (!actions) {
        if (alert.buttons.size() <= 1 && capabilities)
        {
            NotificationServer::Notification text;
            text.summary = alert.message;
            text.body = alert.informativeText;
            (void)server_->notify(text);
        }
        report_("alert: " + (capabilities ? std::string("the notification server shows no buttons")
                                          : "no notification server (" + capabilities.error() + ")") +
                "; \"" + alert.message + "\" answered \"" + pressed + "\"");
        return dismissed(alert);
    }

    // Kept until answered.
    NotificationServer::Notification notification;
    notification.summary = alert.message;
    notification.body = alert.informativeText;
    notification.expireTimeout = 0;
    notification.urgency = 2;
    if (!alert.buttons.empty()) notification.actions.emplace_back(defaultAction, alert.buttons[0]);
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
        notification.actions.emplace_back(std::to_string(i), alert.buttons[i]);

    RunLoop* loop = RunLoop::current();
    std::unique_lock lock(mutex_);
    waiting_.emplace();
    waiting_->alert = &alert;
    if (loop) waiting_->loop = loop->shared_from_this();
    lock.unlock();
    // The answer may come before the id is known here; it is taken once it is.
    auto shown = server_->notify(notification);
    lock.lock();
    if (!shown) {
        waiting_.reset();
        lock.unlock();
        report_("alert: the notification server refused \"" + alert.message + "\" (" + shown.error() +
                "); answered \"" + pressed + "\"");
        return dismissed(alert);
    }
    waiting_->id = *shown;
    for (const auto& [id, action] : waiting_->early)
        if (id == *shown && !waiting_->answer) take(*waiting_, action);
    if (loop && !waiting_->answer) {
        lock.unlock();
        const bool ended = loop->runModal([this] {
            std::lock_guard held(mutex_);
            return waiting_->answer.has_value();
        });
        lock.lock();
        // The program is told to stop while the alert waits.
        if (!ended && !waiting_->answer) waiting_->answer = dismissed(alert);
    }
    answered_.wait(lock, [this] { return waiting_->answer.has_value(); });
    const std::size_t answer = *waiting_->answer;
    const std::uint32_t id = waiting_->id;
    waiting_.reset();
    lock.unlock();
    // A server that keeps a notification after its action takes it away now.
    server_->close(id);
    return answer;
}

}  // namespace kestrilo::platform::dbus
