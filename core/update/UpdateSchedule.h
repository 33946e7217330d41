#pragma once
// When opening the settings window runs an update check.

#include <chrono>
#include <optional>

namespace kestrilo::UpdateSchedule {

inline constexpr std::chrono::seconds openCheckInterval{300};

// No check yet, or the last one began at least openCheckInterval ago.
template <class TimePoint>
[[nodiscard]] bool checksOnOpen(const std::optional<TimePoint>& lastCheck, TimePoint now) {
    return !lastCheck || now - *lastCheck >= openCheckInterval;
}

}  // namespace kestrilo::UpdateSchedule
