#pragma once
// Time texts in a fixed form: Gregorian calendar, ASCII digits, no locale.
// The program names files and builds with them ("20250314091500", "20250314-
// 101500") and stamps diagnostic lines ("14:15:00.000"); none of them may
// depend on the user's regional settings.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::TimeText {

enum class Zone {
    utc,
    local,  // the system's current time zone, read anew on every call
};

// `pattern` is made of the fields yyyy (year, at least four digits), MM, dd,
// HH (00-23), mm, ss (two digits each) and SSS (milliseconds, truncated);
// every other character stands for itself. Nothing when the time lies outside
// what the calendar functions can represent.
[[nodiscard]] std::optional<std::string> format(std::chrono::system_clock::time_point time, std::string_view pattern,
                                                Zone zone);

}  // namespace kestrilo::TimeText
