#pragma once
// One low-battery alert: which mouse, and its charge when the alert fell due.

#include <cstdint>
#include <string>

namespace kestrilo {

struct BatteryAlert {
    std::string id;     // MouseInfo::id
    std::string name;   // as shown to the user
    std::int64_t battery = 0;  // percent at the moment of the alert, not the threshold

    friend bool operator==(const BatteryAlert&, const BatteryAlert&) = default;
};

}  // namespace kestrilo
