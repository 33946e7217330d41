#pragma once
// Onboard profiles 0x8100: whether the mouse follows its onboard profile or
// the host's settings. Resolution and rate writes need host mode.

#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t onboardProfiles = 0x8100;
}

namespace OnboardProfiles {
// Parameter: onboardMode or hostMode.
inline constexpr Byte setMode = 1;
// No parameters. Reply byte 4: the mode.
inline constexpr Byte getMode = 2;
inline constexpr Byte onboardMode = 1;
inline constexpr Byte hostMode = 2;
inline constexpr std::size_t modeAt = 4;
}  // namespace OnboardProfiles

}  // namespace kestrilo::Hidpp
