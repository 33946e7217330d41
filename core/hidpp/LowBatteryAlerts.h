#pragma once
// Decides which mice's batteries are low enough to tell the user now, so that
// each of the levels 20, 10 and 5 % is announced once per mouse, and again only
// after the battery rose 5 points above it or the mouse was charging.
//
// Single owner, main thread; the memory lives only in this process.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/hidpp/BatteryAlert.h"
#include "core/model/MouseInfo.h"

namespace kestrilo {

class LowBatteryAlerts {
public:
    static constexpr std::array<std::int64_t, 3> thresholds = {20, 10, 5};
    static constexpr std::int64_t hysteresis = 5;

    LowBatteryAlerts() = default;
    LowBatteryAlerts(const LowBatteryAlerts&) = delete;
    LowBatteryAlerts& operator=(const LowBatteryAlerts&) = delete;

    // The alerts due now, in the order of the mice; at most one per mouse.
    [[nodiscard]] std::vector<BatteryAlert> update(std::span<const MouseInfo> mice);

    // The thresholds announced for a mouse and not yet re-armed.
    [[nodiscard]] const std::map<std::string, std::set<std::int64_t>>& alerted() const { return alerted_; }

private:
    std::map<std::string, std::set<std::int64_t>> alerted_;
};

}  // namespace kestrilo
