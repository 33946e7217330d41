#pragma once
// Passing notices as notifications of the desktop's notification server: a
// new notice replaces the one shown before rather than stacking under it,
// and withdraw() closes it. The calls go out in order on the bus thread, so
// the main thread never waits for the server. Main thread.

#include <functional>
#include <memory>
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
    struct State {
        std::uint32_t shown = 0;  // bus thread: the id on screen, 0 none
        bool refused = false;     // bus thread: a failure was logged already
    };
    std::shared_ptr<BusThread> session_;
    std::shared_ptr<NotificationServer> server_;
    Report report_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrilo::platform::dbus
