/*
 * Compares each online mouse's charge with the thresholds and remembers per mouse id which ones
 * were announced. That memory carries over between updates, so repeated calls at the same level
 * stay quiet.
 */
#include "core/hidpp/LowBatteryAlerts.h"

namespace kestrilo {

std::vector<BatteryAlert> LowBatteryAlerts::update(std::span<const MouseInfo> mice) {
    std::vector<BatteryAlert> due;
    for (const auto& mouse : mice) {
        // An offline mouse keeps its memory, so reconnecting alone does not repeat an alert.
        if (!mouse.online) continue;
        // Alerts come for the families recognised by name and for any mouse
        // whose resolution the system can set.
        if (mouse.unrecognised()) continue;
        if (mouse.charging) {
            alerted_[mouse.id].clear();
            continue;
        }
        if (!mouse.battery) continue;
        const std::int64_t p = *mouse.battery;
        std::set<std::int64_t> next;
        if (auto it = alerted_.find(mouse.id); it != alerted_.end()) {
            for (auto t : it->second) {
                // The 20 % alert stays spent up to 24 and is re-armed at 25.
                if (p < t + hysteresis) next.insert(t);
            }
        }
        bool anyDue = false;
        for (auto t : thresholds) {
            // A first reading of 9 marks both 20 and 10 but yields a single alert.
            if (p <= t && !next.contains(t)) {
                next.insert(t);
                anyDue = true;
            }
        }
        alerted_[mouse.id] = std::move(next);
        if (anyDue) due.push_back({mouse.id, mouse.name, p});
    }
    return due;
}

}  // namespace kestrilo
