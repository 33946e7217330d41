/*
 * Translates between rate indexes, a mask of them and Hz, with the position in reportRates as the
 * shared key.
 */
#include "core/hidpp/ExtendedReportRate.h"

namespace kestrilo::Hidpp {

std::vector<std::int64_t> ratesFromMask(std::uint16_t mask) {
    std::vector<std::int64_t> rates;
    for (std::size_t i = 0; i < reportRates.size(); ++i) {
        // A mask of 0x000B has bits 0, 1 and 3 and gives 125, 250 and 1000.
        if (mask & (1u << i)) rates.push_back(reportRates[i]);
    }
    return rates;
}

std::optional<std::int64_t> reportRateHz(std::int64_t index) {
    // Tested while signed, since a negative index would turn huge in the cast.
    if (index < 0 || index >= static_cast<std::int64_t>(reportRates.size())) return std::nullopt;
    return reportRates[static_cast<std::size_t>(index)];
}

std::optional<Byte> reportRateIndex(std::int64_t hz) {
    for (std::size_t i = 0; i < reportRates.size(); ++i) {
        // Only an exact rate matches; 300 Hz gives nothing.
        if (reportRates[i] == hz) return static_cast<Byte>(i);
    }
    return std::nullopt;
}

}  // namespace kestrilo::Hidpp
