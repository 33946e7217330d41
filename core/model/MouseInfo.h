#pragma once
// One mouse as the system knows it. Built and kept current by the mouse
// service, published to the settings page, remembered in known mice. Written
// as JSON only, never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/Value.h"
#include "core/model/DpiChoices.h"
#include "core/model/SmartShiftState.h"

namespace kestrilo {

struct MouseInfo {
    MouseInfo(std::string id, std::string name, std::string receiver)
        : id(std::move(id)), name(std::move(name)), receiver(std::move(receiver)) {}

    std::string id;        // unique among the service's mice; the published list is sorted by it
    std::string name;
    std::string receiver;  // the receiver's name, "Bluetooth" or "Cable"
    bool online = false;
    std::optional<std::int64_t> battery;
    bool batteryApproximate = false;  // estimated from the voltage
    bool charging = false;
    bool externalPower = false;
    bool full = false;
    std::optional<std::int64_t> dpi;
    std::optional<std::int64_t> defaultDpi;
    std::optional<std::int64_t> dpiMin;
    std::optional<std::int64_t> dpiMax;
    std::optional<std::int64_t> dpiStep;
    bool canSetDpi = false;
    std::optional<std::int64_t> reportRateHz;
    std::vector<std::int64_t> supportedReportRatesHz;
    std::optional<bool> onboard;             // true: onboard profiles; false: host mode
    std::vector<std::string> divertedButtons;  // "gesture", "modeShift", each at most once
    bool optionsPlusRunning = false;
    SmartShiftState smartShift = SmartShiftState::unsupported();
    std::optional<bool> invertScroll;
    std::optional<bool> invertThumbWheel;
    bool keyboard = false;  // the device says it is a keyboard (it still has a battery)
    // Beside the 24 keys, for the settings page only: every resolution the
    // sensor's list allows (dpiMin, dpiMax and dpiStep tell only its ends
    // and first step), and the last resolution the mouse answered with an
    // error when it was written, until one is written again.
    DpiChoices dpiChoices;
    std::optional<std::int64_t> refusedDpi;

    // "keyboard" for a keyboard, else the product family from the name:
    // "superlight", "mx-master" or "other".
    [[nodiscard]] std::string kind() const { return keyboard ? "keyboard" : kindOf(name); }
    static std::string kindOf(std::string_view name);
    // Neither of a recognised family nor with a resolution to set, or a
    // keyboard: no mouse to remember or to warn about.
    [[nodiscard]] bool unrecognised() const { return keyboard || (kind() == "other" && !canSetDpi); }

    // The 24 keys in their fixed order ("kind" third); absent optionals as null.
    [[nodiscard]] json::Value toJSON() const;
    // {"choices": dpiChoices, "refused": refusedDpi or null}.
    [[nodiscard]] json::Value resolutionJSON() const;

    // All stored fields; kind follows from the name.
    friend bool operator==(const MouseInfo&, const MouseInfo&) = default;
};

}  // namespace kestrilo
