#pragma once
// SmartShift wheel 0x2110 and enhanced SmartShift 0x2111. Both carry the same
// three parameter bytes (mode, auto-disengage, torque); only their function
// numbers differ.

#include <array>

#include "core/hidpp/Framing.h"
#include "core/model/SmartShiftSettings.h"
#include "core/model/SmartShiftState.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t smartShift = 0x2110;
inline constexpr std::uint16_t smartShiftEnhanced = 0x2111;
}  // namespace Feature

namespace SmartShift {
inline constexpr Byte getMode = 0;
inline constexpr Byte setMode = 1;
}  // namespace SmartShift

namespace SmartShiftEnhanced {
inline constexpr Byte getMode = 1;
inline constexpr Byte setMode = 2;
}  // namespace SmartShiftEnhanced

// Reply bytes 4, 5, 6; written in the same order.
namespace SmartShiftParams {
inline constexpr std::size_t modeAt = 4;
inline constexpr std::size_t autoDisengageAt = 5;
inline constexpr std::size_t torqueAt = 6;
// A mode or torque byte of 0 leaves the mouse's value as it is.
inline constexpr Byte unchanged = 0;
}  // namespace SmartShiftParams

inline constexpr Byte wheelFreeSpin = 1;
inline constexpr Byte wheelRatchet = 2;
// Keeps the ratchet engaged: automatic switching off.
inline constexpr Byte autoDisengageNever = 0xFF;
inline constexpr std::int64_t sensitivityMin = 1;
inline constexpr std::int64_t sensitivityMax = 50;

using SmartShiftArgs = std::array<Byte, 3>;

// A byte the reply lacks counts as 0.
[[nodiscard]] SmartShiftState smartShiftState(ByteView reply);
// Free spin becomes ratchet, anything else free spin; the rest copied.
[[nodiscard]] SmartShiftArgs toggledWheelMode(ByteView reply);
[[nodiscard]] SmartShiftArgs withWheelMode(ByteView reply, bool free);
// Mode and torque unchanged; auto-disengage the clamped sensitivity or never.
[[nodiscard]] SmartShiftArgs smartShiftArgs(const SmartShiftSettings& settings);

}  // namespace kestrilo::Hidpp
