#pragma once
// Passing notices as notifications of the desktop's notification server: a
// new notice replaces the one shown before rather than stacking under it,
// and withdraw() closes it. Neither the main thread nor the bus thread waits
// for the server: one Notify is out at a time, since the next one names the
// id it answers, and meanwhile only the newest notice waits to go out (it
// would replace the others at once anyway). Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Notices.h"
#include "platform/dbus/NotificationServer.h"

namespace kestrilo::platform::dbus {

class DbusNotices final : public Notices {
public:
    using Report = std::function<void(const std::string& line)>;

    DbusNotices(std::shared_ptr<BusThread> session, std::shared_ptr<NotificationServer> server, Report report);

    void show(const Notice& notice) override;
    void withdraw() override;

private:
    // Bus thread only.
    struct State {
        std::uint32_t shown = 0;  // the id last given, 0 none (replaced or closed only while the server's own)
        bool refused = false;     // a failure was logged already
        bool asking = false;      // a Notify is out, its answer not in
        std::optional<NotificationServer::Notification> next;  // to go out after that answer
        bool withdrawn = false;   // withdraw() came while a Notify was out
    };
    static void send(std::shared_ptr<NotificationServer> server, std::shared_ptr<State> state, Report report,
                     NotificationServer::Notification notification);
    std::shared_ptr<BusThread> session_;
    std::shared_ptr<NotificationServer> server_;
    Report report_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrilo::platform::dbus
