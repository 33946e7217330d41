#pragma once
// Battery voltage 0x1001: millivolts and a flags byte; the level is estimated.

#include <optional>

#include "core/hidpp/Battery.h"
#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t batteryVoltage = 0x1001;
}

namespace BatteryVoltage {
// No parameters; reply: 4-5 millivolts big-endian, 6 flags.
inline constexpr Byte getVoltage = 0;
inline constexpr std::size_t millivoltsAt = 4;
inline constexpr std::size_t flagsAt = 6;
inline constexpr Byte chargeMask = 0x83;
inline constexpr Byte charging = 0x80;
inline constexpr Byte full = 0x81;
inline constexpr Byte externalPowerBit = 0x80;
}  // namespace BatteryVoltage

// 3500 mV is 0 %, 4200 mV 100 %, linear between, rounded then clamped.
[[nodiscard]] std::int64_t voltageToPercent(std::int64_t millivolts);

// Needs 7 bytes.
[[nodiscard]] std::optional<Battery> voltageBattery(ByteView reply);

}  // namespace kestrilo::Hidpp
