/*
 * Estimates a battery reading from a voltage reply, as the mouse gives millivolts and flags but no
 * percentage.
 */
#include "core/hidpp/BatteryVoltage.h"

#include <algorithm>
#include <cmath>

namespace kestrilo::Hidpp {

std::int64_t voltageToPercent(std::int64_t millivolts) {
    // In floating point: integer division would turn 3527 mV (3.86) into 3.
    const double exact = static_cast<double>(millivolts - 3500) / 7.0;
    const auto rounded = static_cast<std::int64_t>(std::nearbyint(exact));
    // Voltages outside the scale are legal input: 4300 mV rounds to 114 and becomes 100.
    return std::clamp<std::int64_t>(rounded, 0, 100);
}

std::optional<Battery> voltageBattery(ByteView r) {
    using namespace BatteryVoltage;
    if (r.size() < 7) return std::nullopt;
    const Byte flags = r[flagsAt];
    // Flags 0x80 mean charging on external power; 0x81 means full, still on external power but no
    // longer charging.
    return Battery{
        .percent = voltageToPercent(be16(r, millivoltsAt)),
        .approximate = true,
        .charging = (flags & chargeMask) == BatteryVoltage::charging,
        .externalPower = (flags & externalPowerBit) != 0,
        .full = (flags & chargeMask) == BatteryVoltage::full,
    };
}

}  // namespace kestrilo::Hidpp
