#pragma once
// The user's whole configuration: the content of the settings file, of the
// page's "state" and "save" messages, and the source and target of settings
// sync. A plain value; the live one is owned by the application on its main
// thread, everyone else works on copies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/Value.h"
#include "core/model/ButtonConfig.h"
#include "core/model/DeviceSettings.h"
#include "core/model/KnownMouse.h"
#include "core/model/TriggerMode.h"

namespace kestrilo {

struct AppSettings {
    std::int64_t version = 1;
    bool enabled = true;
    TriggerMode triggerMode = TriggerMode::mouse;
    bool freezeCursor = true;
    bool fireWhileHolding = true;
    double gestureDistanceMm = 4.0;
    std::int64_t dpi = 800;
    bool pauseInGames = true;
    bool pauseInFullscreen = true;
    std::vector<std::string> games = defaultGames();
    bool startWithWindows = false;  // open at login
    bool autoUpdate = true;
    std::string colorway = "black";
    std::map<std::string, DeviceSettings> devices;   // by model name
    std::map<std::string, KnownMouse> knownMice;     // by model name
    std::map<std::string, std::string> gamePaths;    // games added by hand, with their paths
    std::map<std::string, ButtonConfig> buttons = defaultButtons();  // by button id

    static constexpr std::string_view back = "back";
    static constexpr std::string_view forward = "forward";
    static constexpr std::string_view gesture = "gesture";
    static constexpr std::string_view modeShift = "modeShift";
    // The `button` text of a mouse action that toggles the SmartShift wheel mode.
    static constexpr std::string_view smartShiftAction = "SmartShift";

    // The executable names of the game catalog, in catalog order.
    static std::vector<std::string> defaultGames();
    // The "back" and "forward" buttons as they come out of the box.
    static std::map<std::string, ButtonConfig> defaultButtons();
    // A copy of `in` with `device` stored under `model` (removed when empty), normalized.
    static AppSettings settingDevice(std::string_view model, DeviceSettings device, const AppSettings& in);

    // All 17 keys in field order.
    [[nodiscard]] json::Value toJSON() const;
    // Fails only when `v` is not an object; each key falls back by itself.
    static json::Result<AppSettings> fromJSON(const json::Value& v);

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace kestrilo
