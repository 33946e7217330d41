#pragma once
// Adjustable DPI 0x2201.

#include <array>

#include "core/hidpp/DpiReading.h"
#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t adjustableDpi = 0x2201;
}

namespace AdjustableDpi {
// Parameter: sensor 0. Reply bytes 5 on: the DPI list.
inline constexpr Byte getSensorDpiList = 1;
// Parameter: sensor 0. Reply: 5-6 DPI, 7-8 default DPI.
inline constexpr Byte getSensorDpi = 2;
// Parameters: sensor 0, DPI high, DPI low.
inline constexpr Byte setSensorDpi = 3;
inline constexpr Byte sensor = 0;
inline constexpr std::size_t listAt = 5;
inline constexpr std::size_t dpiAt = 5;
inline constexpr std::size_t defaultDpiAt = 7;

[[nodiscard]] inline std::array<Byte, 3> setSensorDpiArgs(std::uint16_t dpi) { return {sensor, high(dpi), low(dpi)}; }
}  // namespace AdjustableDpi

// (0, 0) below 7 bytes; default 0 below 9 bytes.
[[nodiscard]] DpiReading adjustableDpi(ByteView reply);

}  // namespace kestrilo::Hidpp
