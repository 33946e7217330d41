#pragma once
// Unified battery 0x1004.

#include <optional>

#include "core/hidpp/Battery.h"
#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t unifiedBattery = 0x1004;
}

namespace UnifiedBattery {
// No parameters; reply: 4 percent, 6 charging status, 7 external power.
inline constexpr Byte getStatus = 1;
inline constexpr std::size_t percentAt = 4;
inline constexpr std::size_t statusAt = 6;
inline constexpr std::size_t externalPowerAt = 7;
inline constexpr Byte statusCharging = 1;
inline constexpr Byte statusChargingSlowly = 2;
inline constexpr Byte statusFull = 3;
}  // namespace UnifiedBattery

// Needs 8 bytes.
[[nodiscard]] std::optional<Battery> unifiedBattery(ByteView reply);

}  // namespace kestrilo::Hidpp
