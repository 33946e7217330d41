#pragma once
// Extended adjustable DPI 0x2202. Its DPI list comes in pages of 13 bytes
// (reply bytes 7 to 19), so an entry may straddle two pages: the reader joins
// the pages before handing them to dpiRange.

#include <array>

#include "core/hidpp/DpiReading.h"
#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t extendedDpi = 0x2202;
}

namespace ExtendedDpi {
// Parameters: sensor 0, direction 0, page 0 to 7. Reply bytes 7 to 19: one page.
inline constexpr Byte getDpiList = 2;
// Parameter: sensor 0. Reply: 5-6 DPI, 9-10 default DPI, 13 lift-off.
inline constexpr Byte getSensorDpi = 5;
// Parameters: setExtendedDpiArgs.
inline constexpr Byte setSensorDpi = 6;
inline constexpr Byte sensor = 0;
inline constexpr std::size_t pageAt = 7;
inline constexpr std::size_t pageLength = 13;
inline constexpr Byte lastPage = 7;
inline constexpr std::size_t dpiAt = 5;
inline constexpr std::size_t defaultDpiAt = 9;
inline constexpr std::size_t liftOffAt = 13;
// What the mouse is assumed to use when its lift-off cannot be read.
inline constexpr Byte defaultLiftOff = 2;

[[nodiscard]] inline std::array<Byte, 3> getDpiListArgs(Byte page) { return {sensor, 0, page}; }
}  // namespace ExtendedDpi

// (0, 0) below 7 bytes; default 0 below 11 bytes.
[[nodiscard]] DpiReading extendedDpi(ByteView reply);

// Sensor 0, the same DPI for both axes, then the lift-off byte.
[[nodiscard]] std::array<Byte, 6> setExtendedDpiArgs(std::uint16_t dpi, Byte liftOff);

}  // namespace kestrilo::Hidpp
