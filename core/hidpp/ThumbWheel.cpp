/*
 * Reads the inversion flag from a thumb wheel status reply and builds the parameters that set it.
 */
#include "core/hidpp/ThumbWheel.h"

namespace kestrilo::Hidpp {

std::optional<bool> thumbWheelInverted(ByteView r) {
    using namespace ThumbWheel;
    if (r.size() <= invertAt) return std::nullopt;
    return (r[invertAt] & invertBit) != 0;
}

std::optional<std::array<Byte, 2>> thumbWheelArgs(ByteView r, bool invert) {
    using namespace ThumbWheel;
    if (r.size() <= invertAt) return std::nullopt;
    // Only bit 0 changes: 0x06 becomes 0x07 when inverting, and 0x07 goes back to 0x06.
    const Byte direction = invert ? static_cast<Byte>(r[invertAt] | invertBit) : static_cast<Byte>(r[invertAt] & ~invertBit);
    return std::array<Byte, 2>{r[reportingAt], direction};
}

}  // namespace kestrilo::Hidpp
