/*
 * Turns a unified battery reply into a Battery, or nothing when the reply is too short.
 */
#include "core/hidpp/UnifiedBattery.h"

namespace kestrilo::Hidpp {

std::optional<Battery> unifiedBattery(ByteView r) {
    using namespace UnifiedBattery;
    // The highest index read is 7, so this one check covers the reads below.
    if (r.size() < 8) return std::nullopt;
    const Byte status = r[statusAt];
    return Battery{
        .percent = r[percentAt],
        .approximate = false,
        .charging = status == statusCharging || status == statusChargingSlowly,
        .externalPower = r[externalPowerAt] != 0,
        .full = status == statusFull,
    };
}

}  // namespace kestrilo::Hidpp
