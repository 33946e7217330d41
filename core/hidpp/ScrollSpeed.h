#pragma once
// The rules of the system scroll speed: its range, clamping, and the 16.16
// fixed-point form the HID event system keeps it in. Reading and writing the
// live value is the application's ScrollSetting.

#include <cstdint>
#include <string>
#include <string_view>
#include <array>

#include "core/json/Value.h"

namespace kestrilo::ScrollSpeed {

inline constexpr std::string_view defaultsKey = "com.apple.scrollwheel.scaling";
inline constexpr std::array<std::string_view, 2> hidKeys = {"HIDMouseScrollAcceleration", "HIDScrollAcceleration"};
inline constexpr double minimum = 0;
inline constexpr double maximum = 1;
// What the page's control offers; the system itself never rounds to it.
inline constexpr double step = 0.0625;
// Assumed when nothing can be read; replaces a value that is not finite.
inline constexpr double systemDefault = 0.3125;
inline constexpr std::int64_t fixedOne = 65536;

// Not finite gives the default; then into 0...1, with no rounding to the step.
[[nodiscard]] double clamp(double speed);
// Times 65536, rounded half away from zero; the speed is clamped first, so the
// result lies within 0...65536.
[[nodiscard]] std::int64_t fixed(double speed);
[[nodiscard]] double value(std::int64_t fixed);

// The scroll-speed block the settings page sees.
struct Status {
    double value = systemDefault;
    double min = minimum;
    double max = maximum;
    double step = ScrollSpeed::step;
    std::string unit = "speed";
    // Whether the desktop's scrolling follows this speed; where it does not
    // (X has no system scroll speed) the page says so beside the control.
    bool applies = true;

    explicit Status(double value) : value(value) {}

    // "value", "min", "max", "step", "unit", in this order, then "applies"
    // (false) only where the speed does not apply, so that the block stays
    // as it always was wherever it does.
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace kestrilo::ScrollSpeed
