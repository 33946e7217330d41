/*
 * Reads the wheel's state out of a SmartShift reply and builds the three parameter bytes that
 * change it. The mode changes start from a reply and carry its other two bytes over, whereas the
 * settings path needs no reply.
 */
#include "core/hidpp/SmartShift.h"

#include <algorithm>

namespace kestrilo::Hidpp {

namespace {

Byte at(ByteView r, std::size_t i) { return i < r.size() ? r[i] : Byte{0}; }

SmartShiftArgs withMode(ByteView r, Byte mode) {
    using namespace SmartShiftParams;
    return {mode, at(r, autoDisengageAt), at(r, torqueAt)};
}

}  // namespace

SmartShiftState smartShiftState(ByteView r) {
    using namespace SmartShiftParams;
    const Byte mode = at(r, modeAt);
    const Byte disengage = at(r, autoDisengageAt);
    SmartShiftState state;
    state.supported = true;
    if (mode == wheelFreeSpin) state.wheelMode = "free";
    if (mode == wheelRatchet) state.wheelMode = "ratchet";
    state.automatic = disengage >= 1 && disengage <= 254;
    // Only 1 to 49 pass through; 0 and 50 to 255 read as 50, so a byte of 200 gives automatic with
    // sensitivity 50.
    state.sensitivity = disengage >= 1 && disengage <= 49 ? std::int64_t{disengage} : sensitivityMax;
    return state;
}

SmartShiftArgs toggledWheelMode(ByteView r) {
    return withMode(r, at(r, SmartShiftParams::modeAt) == wheelFreeSpin ? wheelRatchet : wheelFreeSpin);
}

SmartShiftArgs withWheelMode(ByteView r, bool free) { return withMode(r, free ? wheelFreeSpin : wheelRatchet); }

SmartShiftArgs smartShiftArgs(const SmartShiftSettings& s) {
    // Clamped before narrowing to a byte: 300 gives 50, where the bare cast would wrap to 44.
    const Byte disengage =
        s.automatic ? static_cast<Byte>(std::clamp(s.sensitivity, sensitivityMin, sensitivityMax)) : autoDisengageNever;
    return {SmartShiftParams::unchanged, disengage, SmartShiftParams::unchanged};
}

}  // namespace kestrilo::Hidpp
