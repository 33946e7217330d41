#include "core/hidpp/DpiRange.h"

#include <algorithm>

namespace kestrilo::Hidpp {

DpiRange dpiRange(ByteView list) {
    DpiRange range;
    for (std::size_t at = 0; at + 1 < list.size(); at += 2) {
        const std::uint16_t entry = be16(list, at);
        if (entry == 0) break;
        if (entry >= dpiStepMarker) {
            if (!range.step) range.step = entry & dpiStepMask;
            continue;
        }
        range.min = range.min ? std::min<std::int64_t>(*range.min, entry) : entry;
        range.max = range.max ? std::max<std::int64_t>(*range.max, entry) : entry;
    }
    return range;
}

}  // namespace kestrilo::Hidpp
