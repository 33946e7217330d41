#pragma once
// Modifier and key-kind flags of posted key events.

#include <cstdint>

namespace kestrilo {

using EventFlags = std::uint64_t;

namespace event_flags {
inline constexpr EventFlags shift = 0x20000;
inline constexpr EventFlags control = 0x40000;
inline constexpr EventFlags option = 0x80000;
inline constexpr EventFlags command = 0x100000;
inline constexpr EventFlags numericPad = 0x200000;
inline constexpr EventFlags secondaryFunction = 0x800000;
}  // namespace event_flags

}  // namespace kestrilo
