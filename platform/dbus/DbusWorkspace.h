#pragma once
// The desktop's workspace with the wake notification of a Linux machine:
// logind's PrepareForSleep(false) on the system bus, sent as the machine
// comes back from sleep, is delivered to the observers of didWake. The rest
// is the desktop's own workspace. Without a system bus there is no wake
// notification (logged once by whoever found no bus).
//
// Only the signal sent by the owner of "org.freedesktop.login1" counts.

#include <functional>
#include <memory>
#include <string>

#include "platform/Workspace.h"
#include "platform/dbus/BusThread.h"
#include "platform/runtime/ObserverList.h"

namespace kestrilo::platform::dbus {

class DbusWorkspace final : public Workspace {
public:
    DbusWorkspace(Workspace& desktopWorkspace, std::shared_ptr<BusThread> system);
    ~DbusWorkspace() override;

    std::optional<RunningApplication> frontmostApplication() const override { return workspace_.frontmostApplication(); }
    std::optional<std::uint32_t> frontmostWindow() const override { return workspace_.frontmostWindow(); }
    std::vector<RunningApplication> runningApplications() const override { return workspace_.runningApplications(); }
    bool activate(std::int32_t pid) override { return workspace_.activate(pid); }
    Subscription observe(Event event, std::shared_ptr<RunLoop> deliverOn,
                         std::function<void(const Notification&)> handler) override;
    bool openURL(const std::string& address) override { return workspace_.openURL(address); }
    bool openFile(const std::string& path) override { return workspace_.openFile(path); }
    void openApplication(const std::string& path, OpenConfiguration configuration,
                         OpenCompletion completion) override {
        workspace_.openApplication(path, std::move(configuration), std::move(completion));
    }
    std::optional<Image> iconForFile(const std::string& path) override { return workspace_.iconForFile(path); }

private:
    void woke(const char* sender);

    Workspace& workspace_;
    std::shared_ptr<BusThread> system_;
    ObserverList<> wakes_;
    // Bus thread.
    std::string owner_;
    unsigned ownerWatch_ = 0;
    unsigned subscription_ = 0;
};

}  // namespace kestrilo::platform::dbus
