#pragma once
// Extended report rate 0x8061: rates by index into a fixed table.

#include <array>
#include <optional>
#include <vector>

#include "core/hidpp/Framing.h"

namespace kestrilo::Hidpp {

namespace Feature {
inline constexpr std::uint16_t extendedReportRate = 0x8061;
}

namespace ExtendedReportRate {
// No parameters. Reply bytes 4-5: the rate mask, big-endian.
inline constexpr Byte getRateList = 1;
// No parameters. Reply byte 4: the current rate index.
inline constexpr Byte getRate = 2;
// Parameter: the rate index.
inline constexpr Byte setRate = 3;
inline constexpr std::size_t maskAt = 4;
inline constexpr std::size_t indexAt = 4;
}  // namespace ExtendedReportRate

// Report rates in Hz by extended-report-rate index 0 to 6.
inline constexpr std::array<std::int64_t, 7> reportRates = {125, 250, 500, 1000, 2000, 4000, 8000};

// For each set bit 0 to 6, in that order, its rate; higher bits are ignored.
[[nodiscard]] std::vector<std::int64_t> ratesFromMask(std::uint16_t mask);
[[nodiscard]] std::optional<std::int64_t> reportRateHz(std::int64_t index);
[[nodiscard]] std::optional<Byte> reportRateIndex(std::int64_t hz);

}  // namespace kestrilo::Hidpp
