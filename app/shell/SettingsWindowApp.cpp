#include "app/shell/SettingsWindowApp.h"

#include "app/mouse/ScrollSetting.h"
#include "app/shell/AppDelegate.h"
#include "core/stats/StatsStore.h"

namespace kestrilo {

const AppSettings& SettingsWindowApp::settings() const { return delegate_.settings; }

void SettingsWindowApp::applySettings(AppSettings settings) { delegate_.applySettings(std::move(settings)); }

void SettingsWindowApp::setDevice(const std::string& name, DeviceSettings device) {
    delegate_.setDevice(name, std::move(device));
}

HostStatus SettingsWindowApp::hostStatus() {
    HostStatus status;
    status.version = delegate_.statics().version;
    status.running = delegate_.engine && delegate_.engine->isRunning();
    status.sandbox = delegate_.statics().sandboxed;
    status.accessibility = delegate_.accessibility;
    status.captureApp = HostStatus::shottrInstalled();
    status.scroll = ScrollSpeed::Status(ScrollSetting::read());
    return status;
}

MouseService* SettingsWindowApp::mouseService() { return delegate_.mouse.get(); }

ActionRunner* SettingsWindowApp::actionRunner() { return delegate_.actions.get(); }

platform::Workspace* SettingsWindowApp::workspace() { return &delegate_.desktop().workspace(); }

std::int64_t SettingsWindowApp::nowMilliseconds() { return StatsStore::milliseconds(clock_->wallNow()); }

std::optional<json::Value> SettingsWindowApp::statsSnapshot() {
    if (!delegate_.stats) return std::nullopt;
    return delegate_.stats->snapshot().toJSON();
}

void SettingsWindowApp::writeScrollSpeed(double value) { ScrollSetting::write(value); }

void SettingsWindowApp::openAddress(const std::string& address) { delegate_.desktop().workspace().openURL(address); }

}  // namespace kestrilo
