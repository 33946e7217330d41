// The settings road: every change of the live settings from the page, a
// per-device change or a settings-sync pull ends in applySettings, which
// alone normalizes, saves and pushes them to every service. The menu's
// switch, the known-mice bookkeeping and the start-up reconcile of the login
// item do less and bypass it.

#include <algorithm>

#include "app/account/AccountService.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/LoginItem.h"
#include "app/shell/MouseRoad.h"
#include "app/shell/SettingsWindowController.h"
#include "app/update/UpdateService.h"
#include "core/gesture/EngineConfig.h"
#include "core/model/DeviceSettings.h"
#include "core/model/KnownMouse.h"
#include "core/store/SettingsSaves.h"
#include "core/store/SettingsStore.h"

namespace kestrilo {

void AppDelegate::reconfigureEngine() {
    // The guard's full-screen flag first, then the input loop's configuration
    // (which abandons a hold in progress).
    engine->apply(settings);
}

void AppDelegate::raiseApply() { mouse->setWanted(settings.devices); }

void AppDelegate::saveSettings() {
    if (settingsUnreadable_) return;
    settingsSaves_->save(settings);
}

void AppDelegate::applySettings(AppSettings next) {
    env_.mainLoop->assertOnLoop();
    const bool autoUpdate = settings.autoUpdate;
    settings = SettingsStore::normalize(std::move(next));
    saveSettings();
    if (engine) reconfigureEngine();
    if (mouse) raiseApply();
    updateDivert();
    if (!statics_.sandboxed) {
        (void)LoginItem::set(settings.startWithWindows,
                             env_.bundle ? std::optional(env_.bundle->executableURL()) : std::nullopt);
    }
    setEnabledCheckMark();
    if (settings.autoUpdate != autoUpdate && updates) updates->check();
}

void AppDelegate::setDevice(const std::string& mouseName, DeviceSettings device) {
    env_.mainLoop->assertOnLoop();
    const auto model = DeviceSettings::modelName(mouseName);
    // Kept only as a resolution the model's mice take.
    if (device.dpi && mouse) device.dpi = mouse->allowedDpi(model, *device.dpi);
    applySettings(AppSettings::settingDevice(model, std::move(device), settings));
    if (account) account->schedulePush();
    if (settingsWindow) settingsWindow->postState();
}

void AppDelegate::setEnabled(bool enabled) {
    env_.mainLoop->assertOnLoop();
    settings.enabled = enabled;
    saveSettings();
    if (engine) reconfigureEngine();
    updateDivert();
    setEnabledCheckMark();
    if (settingsWindow) settingsWindow->postState();
}

void AppDelegate::updateDivert() {
    env_.mainLoop->assertOnLoop();
    if (!mouse) return;
    MouseRoad::divert(*mouse, settings, engine.get(),
                      optionsPlus->isRunning() ? MouseService::OptionsPlus::running
                                               : MouseService::OptionsPlus::notRunning);
}

void AppDelegate::sawMice(const std::vector<MouseInfo>& mice) {
    env_.mainLoop->assertOnLoop();
    const auto now = env_.clock->wallMilliseconds();
    auto working = settings.knownMice;
    for (const auto& mouseInfo : mice) {
        if (!mouseInfo.online) continue;
        if (mouseInfo.unrecognised()) continue;
        const bool cameOnline = !onlineMice.contains(mouseInfo.id);
        if (auto saved = KnownMouse::seen(mouseInfo, cameOnline, working, now)) working = std::move(*saved);
    }
    onlineMice.clear();
    for (const auto& mouseInfo : mice)
        if (mouseInfo.online) onlineMice.insert(mouseInfo.id);
    if (working == settings.knownMice) return;

    settings.knownMice = std::move(working);
    saveSettings();
    step("knownMiceSaved");
    if (settingsWindow) settingsWindow->postState();
    if (account) account->schedulePush();
}

}  // namespace kestrilo
