/*
 * Decodes the sensor's DPI reply and builds the arguments that set it, with both axes given the
 * same value.
 */
#include "core/hidpp/ExtendedDpi.h"

namespace kestrilo::Hidpp {

DpiReading extendedDpi(ByteView r) {
    using namespace ExtendedDpi;
    // The 2 covers both bytes that be16 reads unchecked.
    if (r.size() < dpiAt + 2) return {};
    return {.dpi = be16(r, dpiAt), .defaultDpi = r.size() >= defaultDpiAt + 2 ? be16(r, defaultDpiAt) : 0};
}

std::array<Byte, 6> setExtendedDpiArgs(std::uint16_t dpi, Byte liftOff) {
    return {ExtendedDpi::sensor, high(dpi), low(dpi), high(dpi), low(dpi), liftOff};
}

}  // namespace kestrilo::Hidpp
