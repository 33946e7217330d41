#pragma once
// What the settings window needs of the application, answered by the
// delegate: its live settings and settings road, a fresh host status, and
// its services. Members for services that the delegate does not hold yet
// keep the window's "absent" answers.

#include <memory>

#include "app/shell/SettingsWindowController.h"
#include "platform/runtime/Clock.h"

namespace kestrilo {

class AppDelegate;

class SettingsWindowApp final : public SettingsWindowController::App {
public:
    SettingsWindowApp(AppDelegate& delegate, std::shared_ptr<platform::Clock> clock)
        : delegate_(delegate), clock_(std::move(clock)) {}

    const AppSettings& settings() const override;
    void applySettings(AppSettings settings) override;
    void setDevice(const std::string& name, DeviceSettings device) override;
    HostStatus hostStatus() override;
    MouseService* mouseService() override;
    ActionRunner* actionRunner() override;
    platform::Workspace* workspace() override;
    platform::WindowServer* windowServer() override;
    void writeScrollSpeed(double value) override;
    void openAddress(const std::string& address) override;
    // Through the desktop's open panel.
    void chooseFile(platform::OpenPanelRequest request, Chosen chosen) override;
    std::int64_t nowMilliseconds() override;
    // This computer's statistics, while the delegate holds its store.
    std::optional<json::Value> statsSnapshot() override;

    // The update service's published state, and the page's "install now".
    std::optional<json::Value> updateState() override;
    void updateNow() override;
    void quit() override;
    std::string whyNoPageWindow() override;

    // The account service.
    void handleAccount(std::string_view type, const json::Object& body) override;
    std::optional<json::Value> accountState() override;
    void schedulePush() override;
    void statsOpened() override;
    std::optional<json::Value> computers(const json::Value& local, std::int64_t now) override;

private:
    AppDelegate& delegate_;
    std::shared_ptr<platform::Clock> clock_;
};

}  // namespace kestrilo
