#pragma once
// Device name 0x0005: the name's length, then the name 16 bytes at a time,
// and the kind of device.
// Assembling the chunks is the reader's business (it knows how many arrived).

#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t deviceName = 0x0005;
}

namespace DeviceName {
// No parameters. Reply byte 4: the name's length in bytes.
inline constexpr Byte getLength = 0;
// Parameter: the byte offset into the name. Reply bytes 4 on: the next bytes.
inline constexpr Byte getName = 1;
inline constexpr std::size_t lengthAt = 4;
inline constexpr std::size_t chunkAt = 4;
inline constexpr std::size_t chunkLength = 16;
// No parameters. Reply byte 4: the kind of device (0 keyboard, 3 mouse, …).
inline constexpr Byte getType = 2;
inline constexpr std::size_t typeAt = 4;
inline constexpr Byte keyboardType = 0;
}  // namespace DeviceName

}  // namespace kestrilo::Hidpp
