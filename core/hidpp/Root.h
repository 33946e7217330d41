#pragma once
// Root feature 0x0000, always at feature index 0: looks up a feature's index
// and answers pings.

#include <array>

#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t root = 0x0000;
}

namespace Root {
inline constexpr Byte index = 0;
// Parameters: feature id high, low. Reply byte 4: the index, 0 when absent.
inline constexpr Byte getFeature = 0;
// Any answer means the device index is connected; nothing of it is read.
inline constexpr Byte ping = 1;
inline constexpr Byte pingMarker = 0x5A;
inline constexpr std::size_t featureIndexAt = 4;

[[nodiscard]] inline std::array<Byte, 2> getFeatureArgs(std::uint16_t feature) { return {high(feature), low(feature)}; }
[[nodiscard]] inline std::array<Byte, 3> pingArgs() { return {0x00, 0x00, pingMarker}; }
}  // namespace Root

}  // namespace kestrilo::Hidpp
