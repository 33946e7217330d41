/*
 * Walks a sensor's DPI list as two-byte entries, once for its bounds and first step and once for
 * its full set of runs. Both walks stop and tell markers from values in the same way, so a change
 * to that reading belongs in both.
 */
#include "core/hidpp/DpiRange.h"

#include <algorithm>

namespace kestrilo::Hidpp {

DpiRange dpiRange(ByteView list) {
    DpiRange range;
    for (std::size_t at = 0; at + 1 < list.size(); at += 2) {
        const std::uint16_t entry = be16(list, at);
        if (entry == 0) break;
        // An entry of 0xE032 is a step of 50, not a resolution, so it must not reach the bounds.
        if (entry >= dpiStepMarker) {
            if (!range.step) range.step = entry & dpiStepMask;
            continue;
        }
        range.min = range.min ? std::min<std::int64_t>(*range.min, entry) : entry;
        range.max = range.max ? std::max<std::int64_t>(*range.max, entry) : entry;
    }
    return range;
}

DpiChoices dpiChoices(ByteView list) {
    DpiChoices choices;
    std::optional<std::int64_t> previous;
    std::int64_t step = 0;
    for (std::size_t at = 0; at + 1 < list.size(); at += 2) {
        const std::uint16_t entry = be16(list, at);
        if (entry == 0) break;
        if (entry >= dpiStepMarker) {
            step = entry & dpiStepMask;
            continue;
        }
        const std::int64_t value = entry;
        auto& runs = choices.runs;
        // The list 400, 0xE032, 1600 first stores 400 alone, then replaces it with the run 400 to
        // 1600 by 50. A second marker and 3200 append a run from 1600, and the first run stays
        // because its step is not 0.
        if (previous && step > 0 && value > *previous) {
            // The value before stood alone until this marker joined it to this one.
            if (!runs.empty() && runs.back().from == *previous && runs.back().step == 0) runs.pop_back();
            runs.push_back({.from = *previous, .to = value, .step = step});
        } else {
            runs.push_back({.from = value, .to = value, .step = 0});
        }
        previous = value;
        // A marker serves one gap only; a step kept here would join the next value too.
        step = 0;
    }
    return choices;
}

}  // namespace kestrilo::Hidpp
