/*
 * Reads the current and default DPI from a reply, tolerating one too short for the default.
 */
#include "core/hidpp/AdjustableDpi.h"

namespace kestrilo::Hidpp {

DpiReading adjustableDpi(ByteView r) {
    using namespace AdjustableDpi;
    if (r.size() < dpiAt + 2) return {};
    return {.dpi = be16(r, dpiAt), .defaultDpi = r.size() >= defaultDpiAt + 2 ? be16(r, defaultDpiAt) : 0};
}

}  // namespace kestrilo::Hidpp
