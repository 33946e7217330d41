/*
 * Reads and changes the direction bit of the wheel's mode byte.
 */
#include "core/hidpp/HiResWheel.h"

namespace kestrilo::Hidpp {

std::optional<bool> wheelInverted(ByteView r) {
    using namespace HiResWheel;
    if (r.size() <= modeAt) return std::nullopt;
    return (r[modeAt] & invertBit) != 0;
}

// Mode 0x03 becomes 0x07 when inverted and 0x03 again when not.
Byte withInvert(Byte mode, bool invert) {
    using HiResWheel::invertBit;
    return invert ? static_cast<Byte>(mode | invertBit) : static_cast<Byte>(mode & ~invertBit);
}

}  // namespace kestrilo::Hidpp
