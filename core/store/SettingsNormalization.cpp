// The repair and clamping of settings documents, and the one operation that
// changes a single model's device settings.

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "core/model/GestureResult.h"
#include "core/gesture/GestureShapes.h"
#include "core/model/AppSettings.h"
#include "core/store/SettingsStore.h"
#include "core/text/Text.h"

namespace kestrilo {
namespace {

constexpr double kMinDistanceMm = 1;
constexpr double kMaxDistanceMm = 20;
constexpr std::int64_t kMinDpi = 100;
constexpr std::int64_t kMaxDpi = 32000;
constexpr std::int64_t kMinSensitivity = 1;
constexpr std::int64_t kMaxSensitivity = 50;

bool isShapeName(std::string_view name) {
    for (GestureResult shape : GestureShapes::all)
        if (rawValue(shape) == name) return true;
    return false;
}

bool isBlankText(std::string_view text) {
    return text::trimmed(text, text::Whitespace::WhitespaceAndLineEnds).empty();
}

// A missing button gets its whole default. One that is there with an empty trigger gets only the
// trigger back and keeps its other settings.
void restoreDefaultButtons(std::map<std::string, ButtonConfig>& buttons) {
    const auto defaults = AppSettings::defaultButtons();
    for (std::string_view id : {AppSettings::back, AppSettings::forward}) {
        auto fallback = defaults.find(std::string(id));
        auto entry = buttons.find(std::string(id));
        if (entry == buttons.end()) {
            if (fallback != defaults.end()) buttons.emplace(std::string(id), fallback->second);
        } else if (entry->second.trigger.empty() && fallback != defaults.end()) {
            entry->second.trigger = fallback->second.trigger;
        }
    }
}

// Fills in the two dedicated buttons from back and forward, so it has to run after
// restoreDefaultButtons has put those in place. An entry that already exists is left as it is.
void deriveDedicatedButtons(std::map<std::string, ButtonConfig>& buttons) {
    const std::string gesture(AppSettings::gesture);
    const std::string modeShift(AppSettings::modeShift);
    if (!buttons.contains(gesture))
        if (auto back = buttons.find(std::string(AppSettings::back)); back != buttons.end())
            buttons.emplace(gesture, back->second);
    if (!buttons.contains(modeShift))
        if (auto forward = buttons.find(std::string(AppSettings::forward)); forward != buttons.end()) {
            // Everything of the forward button is taken over except its tap, which becomes the
            // smart-shift action.
            ButtonConfig derived = forward->second;
            derived.tap = GestureAction::mouse(std::string(AppSettings::smartShiftAction));
            buttons.emplace(modeShift, std::move(derived));
        }
}

// Drops shapes with a name outside GestureShapes::all and shapes whose action is none. The button
// itself stays, even with no shape left.
void keepBoundShapes(std::map<std::string, ButtonConfig>& buttons) {
    for (auto& [id, button] : buttons)
        std::erase_if(button.shapes, [](const auto& member) {
            return !isShapeName(member.first) || member.second.type == ActionType::none;
        });
}

double clampedDistance(double mm) {
    // A NaN passes every comparison unchanged, and a document holding one can
    // no longer be written; the default distance takes its place.
    if (std::isnan(mm)) return AppSettings().gestureDistanceMm;
    // 0.2 becomes 1 and 35 becomes 20; an infinite value ends at the nearer limit too.
    return std::clamp(mm, kMinDistanceMm, kMaxDistanceMm);
}

std::map<std::string, DeviceSettings> normalizedDevices(const std::map<std::string, DeviceSettings>& devices) {
    std::map<std::string, DeviceSettings> byModel;
    // std::map orders its keys byte by byte, which for UTF-8 is code point
    // order: among keys of one model the first in that order wins, whole.
    for (const auto& [key, entry] : devices) {
        // Skipped before the insertion below, so that an empty entry cannot take the model's place
        // from a later key that does hold settings.
        if (entry.isEmpty()) continue;
        DeviceSettings clamped = entry;
        // An unset value stays unset; a set one is moved into range, so 50 becomes 100 and 40000
        // becomes 32000.
        if (clamped.dpi) clamped.dpi = std::clamp(*clamped.dpi, kMinDpi, kMaxDpi);
        if (clamped.smartShift)
            clamped.smartShift->sensitivity = std::clamp(clamped.smartShift->sensitivity, kMinSensitivity, kMaxSensitivity);
        // Different keys can give the same model name. try_emplace keeps the entry already there,
        // and nothing of the later one is merged into it.
        byModel.try_emplace(DeviceSettings::modelName(key), std::move(clamped));
    }
    return byModel;
}

}  // namespace

// The order of the button steps matters: defaults first, then the buttons derived from them, then
// the shape cleanup, which thereby covers the derived copies as well.
AppSettings SettingsStore::normalize(AppSettings settings) {
    restoreDefaultButtons(settings.buttons);
    deriveDedicatedButtons(settings.buttons);
    keepBoundShapes(settings.buttons);
    // A game path needs both its key and its value; if either is only white space, the pair goes.
    std::erase_if(settings.gamePaths,
                  [](const auto& member) { return isBlankText(member.first) || isBlankText(member.second); });
    settings.gestureDistanceMm = clampedDistance(settings.gestureDistanceMm);
    settings.dpi = std::clamp(settings.dpi, kMinDpi, kMaxDpi);
    settings.devices = normalizedDevices(settings.devices);
    return settings;
}

// Works on a copy and leaves `in` untouched. The device replaces the model's former entry whole,
// and an empty one removes it. `model` should be in the form DeviceSettings::modelName gives,
// since normalize leaves the keys in that form.
AppSettings AppSettings::settingDevice(std::string_view model, DeviceSettings device, const AppSettings& in) {
    AppSettings copy = in;
    if (device.isEmpty())
        copy.devices.erase(std::string(model));
    else
        copy.devices.insert_or_assign(std::string(model), std::move(device));
    // Normalizes the whole document, not just this device, so out-of-range values elsewhere in
    // `in` come back repaired too.
    return SettingsStore::normalize(std::move(copy));
}

}  // namespace kestrilo
