#pragma once
// The lowest and highest resolution of a sensor's DPI list and its first
// step, each absent when the list did not say; and the whole list.

#include <cstdint>
#include <optional>

#include "core/hidpp/Framing.h"
#include "core/model/DpiChoices.h"

namespace kestrilo::Hidpp {

struct DpiRange {
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    std::optional<std::int64_t> step;

    friend bool operator==(const DpiRange&, const DpiRange&) = default;
};

// A high byte of 0xE0 or more marks a step (its low 13 bits); the first one counts.
inline constexpr std::uint16_t dpiStepMarker = 0xE000;
inline constexpr std::uint16_t dpiStepMask = 0x1FFF;

// Reads big-endian entries from the first byte on; an entry of 0 or a lone
// trailing byte ends the list.
[[nodiscard]] DpiRange dpiRange(ByteView list);

// Every value the same list allows: a step marker between two values makes
// a run from the one to the other (the last marker between them counts);
// values without one between them stand alone.
[[nodiscard]] DpiChoices dpiChoices(ByteView list);

}  // namespace kestrilo::Hidpp
