/*
 * Turns a mask of millisecond intervals into rates in Hz.
 */
#include "core/hidpp/ReportRate.h"

namespace kestrilo::Hidpp {

std::vector<std::int64_t> legacyRates(Byte mask) {
    std::vector<std::int64_t> rates;
    for (int bit = 7; bit >= 0; --bit) {
        // Mask 0x8B gives 125, 250, 500 and 1000; bit 2 would give 333.
        if (mask & (1u << bit)) rates.push_back(1000 / (bit + 1));
    }
    return rates;
}

}  // namespace kestrilo::Hidpp
