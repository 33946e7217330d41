#pragma once
// Report rate 0x8060: rates as report intervals in whole milliseconds.

#include <vector>

#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t reportRate = 0x8060;
}

namespace ReportRate {
// No parameters. Reply byte 4: bit i set offers an interval of i + 1 ms.
inline constexpr Byte getRateList = 0;
// No parameters. Reply byte 4: the interval in ms.
inline constexpr Byte getRate = 1;
// Parameter: the interval in ms.
inline constexpr Byte setRate = 2;
inline constexpr std::size_t maskAt = 4;
inline constexpr std::size_t intervalAt = 4;
}  // namespace ReportRate

// Rates in Hz, rising: bit 7 first, down to bit 0, each 1000 / (i + 1).
[[nodiscard]] std::vector<std::int64_t> legacyRates(Byte mask);

}  // namespace kestrilo::Hidpp
