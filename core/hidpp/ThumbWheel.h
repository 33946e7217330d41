#pragma once
// Thumb wheel 0x2150.

#include <array>
#include <optional>

#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t thumbWheel = 0x2150;
}

namespace ThumbWheel {
// No parameters. Reply: 4 reporting byte, 5 bit 0 inverted.
inline constexpr Byte getStatus = 1;
// Parameters: thumbWheelArgs.
inline constexpr Byte setReporting = 2;
inline constexpr std::size_t reportingAt = 4;
inline constexpr std::size_t invertAt = 5;
inline constexpr Byte invertBit = 0x01;
}  // namespace ThumbWheel

// Absent below 6 bytes.
[[nodiscard]] std::optional<bool> thumbWheelInverted(ByteView reply);
// The reporting byte as read, then the direction byte with bit 0 changed;
// absent below 6 bytes.
[[nodiscard]] std::optional<std::array<Byte, 2>> thumbWheelArgs(ByteView reply, bool invert);

}  // namespace kestrilo::Hidpp
