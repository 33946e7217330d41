#include "platform/dbus/DbusNotices.h"

namespace kestrilo::platform::dbus {

DbusNotices::DbusNotices(std::shared_ptr<BusThread> session, std::shared_ptr<NotificationServer> server,
                         Report report)
    : session_(std::move(session)), server_(std::move(server)), report_(std::move(report)) {}

void DbusNotices::show(const Notice& notice) {
    session_->perform([server = server_, state = state_, report = report_, notice] {
        NotificationServer::Notification notification;
        notification.summary = notice.title;
        notification.body = notice.body;
        notification.image = notice.picture;
        if (notice.shownFor.count() > 0) notification.expireTimeout = static_cast<std::int32_t>(notice.shownFor.count());
        notification.replaces = state->shown;
        auto id = server->notify(notification);
        if (!id) {
            state->shown = 0;
            // Once until one gets through again, not for every notice.
            if (!state->refused) report("notice: not shown: " + id.error());
            state->refused = true;
            return;
        }
        state->shown = *id;
        state->refused = false;
    });
}

void DbusNotices::withdraw() {
    session_->perform([server = server_, state = state_] {
        if (!state->shown) return;
        server->close(std::exchange(state->shown, 0));
    });
}

}  // namespace kestrilo::platform::dbus
