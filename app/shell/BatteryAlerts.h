#pragma once
// The low-battery alert flow of the application delegate: which of the due
// alerts to show (the lowest level wins), holding it back while a
// full-screen application is in front (re-checked every 15 s), dropping a
// held alert once its mouse charges, the preview of a sample card, and the
// one panel on screen. The delegate owns one and calls it from its mouse
// list callback and its preview hooks.
//
// Main loop only; the re-check and the panel's timers run on that loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/BatteryAlertPanel.h"
#include "core/hidpp/BatteryAlert.h"
#include "core/hidpp/LowBatteryAlerts.h"
#include "core/model/MouseInfo.h"
#include "platform/Notices.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {
class ControlCommands;
}

namespace kestrilo {

class BatteryAlerts : public std::enable_shared_from_this<BatteryAlerts> {
public:
    static constexpr std::chrono::seconds recheckInterval{15};
    static constexpr const char* previewName = "MX Master 3S";
    static constexpr std::int64_t previewBattery = 15;
    // The side of the picture a desktop's notification carries.
    static constexpr int noticeIconPixels = 64;

    struct Environment {
        BatteryAlertPanel::Environment panel;             // its loop is the main loop
        std::function<bool()> isFrontFullscreen;          // ForegroundGuard::isFrontFullscreen on the desktop
        // The mouse service's published list, read under its lock; nothing
        // when there is no mouse service.
        std::function<std::optional<std::vector<MouseInfo>>()> publishedMice;
        // A desktop that shows the card as a notification of its own (a
        // Linux session's notification server): each card goes there too,
        // replacing the one before, for as long as the panel shows it, and
        // it is taken back once its mouse charges. None: the panel only.
        platform::Notices* notices = nullptr;
    };

    static std::shared_ptr<BatteryAlerts> create(Environment environment);

    // The delegate's fields of the flow.
    LowBatteryAlerts batteryLevels;
    std::optional<BatteryAlert> pendingAlert;
    std::shared_ptr<platform::Timer> pendingCheck;
    std::shared_ptr<BatteryAlertPanel> batteryAlert;

    // One published list of mice, after the delegate's bookkeeping of them.
    void alertBattery(const std::vector<MouseInfo>& mice);
    // A sample card at once: the first online mouse with a level, else the
    // preview name at 15 %; thresholds, deferral and a held alert bypassed.
    void previewBatteryAlert();
    // Logs "battery: alert <name> <level>%" and shows the card.
    void showAlert(const BatteryAlert& alert);
    // Replaces any card on screen by a new one.
    void showBatteryAlert(const std::string& name, std::int64_t battery);

    // Control commands: "batteryPanel" answers the panel's state and writes
    // its picture now to "battery-panel.png" in `pictureFolder`;
    // "batteryPreview" runs the preview.
    [[nodiscard]] std::vector<platform::Subscription> registerCommands(platform::ControlCommands& commands,
                                                                       std::filesystem::path pictureFolder);

private:
    explicit BatteryAlerts(Environment environment) : environment_(std::move(environment)) {}
    void stopRecheck();
    void recheck();
    void showFor(const BatteryAlert& alert);

    // The mouse whose alert the desktop's notification shows, if any.
    std::optional<std::string> noticeMouse_;

    Environment environment_;
};

}  // namespace kestrilo
