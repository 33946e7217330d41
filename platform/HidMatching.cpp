/*
 * Rejects a device at the first set criterion it fails; with none set, every device matches.
 */
#include "platform/HidMatching.h"

#include <algorithm>

namespace kestrilo::platform {

bool HidMatching::matches(const HidDeviceProperties& d) const {
    if (vendorId && d.vendorId != vendorId) return false;
    if (transport && d.transport != transport) return false;
    if (usagePage || usage) {
        if (!d.usagePairs) return false;
        // One pair must meet both: page 1 with usage 2 is not met by pairs (1, 6) and (12, 2).
        const bool any = std::any_of(d.usagePairs->begin(), d.usagePairs->end(), [&](const HidUsagePair& p) {
            return (!usagePage || p.usagePage == usagePage) && (!usage || p.usage == usage);
        });
        if (!any) return false;
    }
    return true;
}

}  // namespace kestrilo::platform
