#pragma once
// One battery reading of one mouse, as the statistics keep it.

#include <cstdint>

#include "core/json/Value.h"

namespace kestrilo {

struct BatterySample {
    std::int64_t t = 0;    // milliseconds since 1970-01-01 UTC when it was recorded
    std::int64_t pct = 0;  // percent as the mouse service reported it, not clamped
    bool charging = false;

    // {"t", "pct", "charging"} in that order.
    [[nodiscard]] json::Value toJSON() const;
    // Strict: an object with a whole number "t", a whole number "pct" and a
    // boolean "charging"; other members are ignored.
    [[nodiscard]] static json::Result<BatterySample> fromJSON(const json::Value& value);

    friend bool operator==(const BatterySample&, const BatterySample&) = default;
};

}  // namespace kestrilo
