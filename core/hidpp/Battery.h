#pragma once
// One battery reading, from the unified battery or the battery voltage feature.

#include <cstdint>

namespace kestrilo::Hidpp {

struct Battery {
    std::int64_t percent = 0;
    bool approximate = false;  // derived from a voltage
    bool charging = false;
    bool externalPower = false;
    bool full = false;

    friend bool operator==(const Battery&, const Battery&) = default;
};

}  // namespace kestrilo::Hidpp
