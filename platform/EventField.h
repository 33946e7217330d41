#pragma once

#include <cstdint>

namespace kestrilo::platform {

// The integer fields of an input event, with the system's numbers.
enum class EventField : std::uint32_t {
    mouseEventNumber = 0,
    mouseEventClickState = 1,
    mouseEventButtonNumber = 3,
    mouseEventDeltaX = 4,
    mouseEventDeltaY = 5,
    keyboardEventAutorepeat = 8,
    keyboardEventKeycode = 9,
    scrollWheelEventDeltaAxis1 = 11,
    scrollWheelEventDeltaAxis2 = 12,
    eventSourceUnixProcessID = 41,
    // Free for the program that made the event; ours marks what it synthesized.
    eventSourceUserData = 42,
    eventSourceStateID = 45,
};

}  // namespace kestrilo::platform
