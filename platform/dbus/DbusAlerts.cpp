#include "platform/dbus/DbusAlerts.h"

#include <algorithm>
#include <chrono>

#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

namespace {

// How long an end of the program that does not wait for the answer waits for
// Notify's own answer, which names the notification it then takes away: it
// may still be on its way when the end comes.
constexpr auto namingWait = std::chrono::seconds(1);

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

DbusAlerts::DbusAlerts(std::shared_ptr<NotificationServer> server, Report report, Image picture, std::string title)
    : server_(std::move(server)), report_(std::move(report)), picture_(std::move(picture)), title_(std::move(title)) {
    listener_ = server_->addListener([this](std::uint32_t id, std::optional<std::string> action, bool expired) {
        std::shared_ptr<Waiting> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting = waiting_;
        }
        if (!waiting) return;
        {
            std::lock_guard lock(waiting->mutex);
            if (waiting->answer) return;
            if (!waiting->shown) {
                waiting->early.push_back({id, std::move(action), expired});
                return;
            }
            if (!*waiting->shown || **waiting->shown != id || !waiting->take(action, expired)) return;
        }
        waiting->wake();
    });
}

bool DbusAlerts::Waiting::take(const std::optional<std::string>& action, bool expiry) {
    if (action) {
        auto button = buttonOf(alert, *action);
        if (!button) return false;
        answer = button;
    } else {
        answer = dismissed(alert);
        expired = expiry;
    }
    return true;
}

void DbusAlerts::Waiting::wake() {
    changed.notify_all();
    // The modal wait looks again on its next turn.
    if (loop) loop->perform([] {}, RunLoop::modalMode);
}

bool DbusAlerts::Waiting::await(const std::function<bool()>& ready) {
    if (loop) {
        return loop->runModal([this, &ready] {
            std::lock_guard lock(mutex);
            return ready();
        });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, ready);
    return true;
}

DbusAlerts::~DbusAlerts() { listener_.cancel(); }

void DbusAlerts::withdraw() {
    std::shared_ptr<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting = waiting_;
    }
    if (!waiting) return;
    std::optional<std::uint32_t> id;
    {
        std::unique_lock lock(waiting->mutex);
        waiting->changed.wait_for(lock, namingWait, [&] { return waiting->shown.has_value(); });
        if (waiting->shown && *waiting->shown) id = **waiting->shown;
    }
    if (id) server_->closeNow(*id);
}

std::size_t DbusAlerts::runModal(const Alert& alert) {
    auto waiting = std::make_shared<Waiting>(alert);
    if (RunLoop* loop = RunLoop::current()) waiting->loop = loop->shared_from_this();
    {
        std::lock_guard lock(mutex_);
        waiting_ = waiting;
    }
    const std::size_t answer = ask(waiting);
    std::lock_guard lock(mutex_);
    if (waiting_ == waiting) waiting_.reset();
    return answer;
}

void DbusAlerts::textOf(const Alert& alert, NotificationServer::Notification& notification) const {
    if (alert.message.size() <= longestSummary) {
        notification.summary = alert.message;
        notification.body = alert.informativeText;
        return;
    }
    notification.summary = title_;
    notification.body = alert.informativeText.empty() ? alert.message : alert.message + "\n\n" + alert.informativeText;
}

std::size_t DbusAlerts::ask(const std::shared_ptr<Waiting>& waiting) {
    const Alert& alert = waiting->alert;
    const std::string pressed = alert.buttons.empty() ? std::string() : alert.buttons.at(dismissed(alert));
    server_->capabilities([waiting](std::expected<std::vector<std::string>, Error> capabilities) {
        {
            std::lock_guard lock(waiting->mutex);
            waiting->capabilities = std::move(capabilities);
        }
        waiting->wake();
    });
    if (!waiting->await([&] { return waiting->capabilities.has_value(); })) return dismissed(alert);
    const auto capabilities = *waiting->capabilities;
    const bool actions =
        capabilities && std::find(capabilities->begin(), capabilities->end(), "actions") != capabilities->end();
    if (!actions) {
        if (alert.buttons.size() <= 1 && capabilities) {
            NotificationServer::Notification text;
            textOf(alert, text);
            text.image = picture_;
            server_->notify(text, {});
        }
        report_("alert: " + (capabilities ? std::string("the notification server shows no buttons")
                                          : "no notification server (" + capabilities.error().message + ")") +
                "; \"" + alert.message + "\" answered \"" + pressed + "\"");
        return dismissed(alert);
    }

    // Kept until answered. A click on the notification itself is the first
    // button, which is listed once, as "0": the default action has no label
    // of its own, or a server would list that button twice.
    NotificationServer::Notification notification;
    textOf(alert, notification);
    notification.image = picture_;
    notification.expireTimeout = 0;
    notification.urgency = 2;
    if (!alert.buttons.empty()) notification.actions.emplace_back(defaultAction, "");
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
        notification.actions.emplace_back(std::to_string(i), alert.buttons[i]);

    // The answer may come before the id is known here; it is taken once it is.
    server_->notify(notification, [waiting, server = server_](std::expected<std::uint32_t, Error> shown) {
        bool abandoned = false;
        {
            std::lock_guard lock(waiting->mutex);
            abandoned = waiting->answer.has_value();
            waiting->shown = shown;
            if (shown)
                for (const auto& early : waiting->early)
                    if (early.id == *shown && !waiting->answer) waiting->take(early.action, early.expired);
        }
        // Given up before the server named it: it goes now.
        if (abandoned && shown) server->close(*shown);
        waiting->wake();
    });
    const bool ended = waiting->await([&] {
        return waiting->answer.has_value() || (waiting->shown && !*waiting->shown);
    });
    std::unique_lock lock(waiting->mutex);
    if (waiting->shown && !*waiting->shown) {
        const std::string why = waiting->shown->error().message;
        lock.unlock();
        report_("alert: the notification server refused \"" + alert.message + "\" (" + why + "); answered \"" +
                pressed + "\"");
        return dismissed(alert);
    }
    // The program is told to stop while the alert waits: its end comes next,
    // so the alert goes now, not after it.
    const bool stopping = !ended && !waiting->answer;
    if (stopping) {
        waiting->changed.wait_for(lock, namingWait,
                                  [&] { return waiting->shown.has_value() || waiting->answer.has_value(); });
        if (!waiting->answer) waiting->answer = dismissed(alert);
    }
    const std::size_t answer = *waiting->answer;
    const bool expired = waiting->expired;
    const std::optional<std::uint32_t> id =
        waiting->shown && *waiting->shown ? std::optional(**waiting->shown) : std::nullopt;
    lock.unlock();
    // The server's doing, not the user's: said, or it looks as if the user had chosen.
    if (expired) report_("alert: \"" + alert.message + "\" expired unanswered; answered \"" + pressed + "\"");
    // A server that keeps a notification after its action takes it away now.
    if (id && stopping) server_->closeNow(*id);
    else if (id) server_->close(*id);
    return answer;
}

}  // namespace kestrilo::platform::dbus
