#pragma once
// High-resolution scroll wheel 0x2121: its mode byte carries the direction.

#include <optional>

#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t hiResWheel = 0x2121;
}

namespace HiResWheel {
// No parameters. Reply byte 4: the wheel mode.
inline constexpr Byte getMode = 1;
// Parameter: the wheel mode byte.
inline constexpr Byte setMode = 2;
inline constexpr std::size_t modeAt = 4;
inline constexpr Byte invertBit = 0x04;
}  // namespace HiResWheel

// Absent below 5 bytes.
[[nodiscard]] std::optional<bool> wheelInverted(ByteView reply);
// The mode byte with only the direction bit changed.
[[nodiscard]] Byte withInvert(Byte mode, bool invert);

}  // namespace kestrilo::Hidpp
