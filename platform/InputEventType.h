#pragma once

#include <cstdint>

namespace kestrilo::platform {

// The kinds of input events, with the system's numbers.
enum class InputEventType : std::uint32_t {
    null = 0,
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    systemDefined = 14,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
    // Not input: what a tap's callback receives when the system disabled it.
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

using EventMask = std::uint64_t;

// The mask bit of an event type; types of 64 or more have none.
constexpr EventMask eventMaskBit(InputEventType type) {
    auto n = static_cast<std::uint32_t>(type);
    return n < 64 ? EventMask{1} << n : 0;
}

constexpr bool isTapDisabledEvent(InputEventType type) {
    return type == InputEventType::tapDisabledByTimeout || type == InputEventType::tapDisabledByUserInput;
}

}  // namespace kestrilo::platform
