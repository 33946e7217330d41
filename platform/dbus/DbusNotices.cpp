/*
 * Turns notices into notifications and keeps at most one Notify under way, with all state touched
 * on the session's bus thread. show() and withdraw() only queue work there; if an answer is still
 * due they leave a wish in the state, which the answer's handler in send() carries out. At most
 * one wish stands at a time: a waiting notice clears a withdrawal, and a withdrawal clears a
 * waiting notice.
 */
#include "platform/dbus/DbusNotices.h"

namespace kestrilo::platform::dbus {

DbusNotices::DbusNotices(std::shared_ptr<BusThread> session, std::shared_ptr<NotificationServer> server,
                         Report report)
    : session_(std::move(session)), server_(std::move(server)), report_(std::move(report)) {}

void DbusNotices::show(const Notice& notice) {
    NotificationServer::Notification notification;
    notification.summary = notice.title;
    notification.body = notice.body;
    notification.image = notice.picture;
    // A zero or negative duration leaves the notification's default timeout in place.
    if (notice.shownFor.count() > 0) notification.expireTimeout = static_cast<std::int32_t>(notice.shownFor.count());
    session_->perform([server = server_, state = state_, report = report_, notification]() mutable {
        if (state->asking) {
            state->next = std::move(notification);
            // The newer notice overrides an earlier withdrawal. With show A, withdraw, show B
            // during one call, A's id is not closed but named as the one B replaces.
            state->withdrawn = false;
            return;
        }
        send(std::move(server), std::move(state), std::move(report), std::move(notification));
    });
}

void DbusNotices::send(std::shared_ptr<NotificationServer> server, std::shared_ptr<State> state, Report report,
                       NotificationServer::Notification notification) {
    // 0 when nothing is shown, which asks for a new notification.
    notification.replaces = state->shown;
    state->asking = true;
    server->notify(notification, [server, state, report](std::expected<std::uint32_t, Error> id) {
        state->asking = false;
        if (id) {
            state->shown = *id;
            state->refused = false;
        } else {
            state->shown = 0;
            // Once until one gets through again, not for every notice.
            if (!state->refused) report("notice: not shown: " + id.error().message);
            state->refused = true;
        }
        // The id to close is known only now. The flag is cleared even after a failure, so it
        // cannot close a later notice.
        if (std::exchange(state->withdrawn, false) && state->shown) server->close(std::exchange(state->shown, 0));
        // Taken after the id above is stored, so the waiting notice replaces the one just
        // answered.
        if (auto next = std::exchange(state->next, std::nullopt))
            send(server, state, report, std::move(*next));
    });
}

void DbusNotices::withdraw() {
    session_->perform([server = server_, state = state_] {
        if (state->asking) {
            // The notice under way has no id yet, so its closing is left to the answer; one still
            // waiting is simply dropped.
            state->next.reset();
            state->withdrawn = true;
            return;
        }
        if (!state->shown) return;
        server->close(std::exchange(state->shown, 0));
    });
}

}  // namespace kestrilo::platform::dbus
