#pragma once
// What a gesture was: a tap, one of four strokes, or one of twelve two-stroke
// shapes. The text form is the case name exactly (case-sensitive); it is the
// JSON form, the key of ButtonConfig::shapes and of gesture statistics.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/Value.h"

namespace kestrilo {

enum class GestureResult : std::uint8_t {
    tap, up, down, left, right,
    upLeft, upRight, downLeft, downRight,
    leftUp, leftDown, rightUp, rightDown,
    upDown, downUp, leftRight, rightLeft,
};

namespace gesture_result {

inline constexpr std::array<GestureResult, 17> all = {
    GestureResult::tap,      GestureResult::up,        GestureResult::down,     GestureResult::left,
    GestureResult::right,    GestureResult::upLeft,    GestureResult::upRight,  GestureResult::downLeft,
    GestureResult::downRight, GestureResult::leftUp,   GestureResult::leftDown, GestureResult::rightUp,
    GestureResult::rightDown, GestureResult::upDown,   GestureResult::downUp,   GestureResult::leftRight,
    GestureResult::rightLeft,
};

inline constexpr std::array<std::string_view, 17> texts = {
    "tap",      "up",     "down",      "left",     "right",   "upLeft",  "upRight",   "downLeft", "downRight",
    "leftUp",   "leftDown", "rightUp", "rightDown", "upDown", "downUp",  "leftRight", "rightLeft",
};

}  // namespace gesture_result

constexpr std::string_view rawValue(GestureResult r) { return gesture_result::texts[static_cast<std::size_t>(r)]; }

// The case whose text is exactly `s`, or nothing.
constexpr std::optional<GestureResult> gestureResult(std::string_view s) {
    for (std::size_t i = 0; i < gesture_result::texts.size(); ++i)
        if (gesture_result::texts[i] == s) return gesture_result::all[i];
    return std::nullopt;
}

// tap, up, down, left, right: the fixed slots of every button.
constexpr bool isSingle(GestureResult r) { return static_cast<std::uint8_t>(r) <= static_cast<std::uint8_t>(GestureResult::right); }

// The JSON form is the text form, a single string.
inline json::Value toJSON(GestureResult r) { return json::Value(rawValue(r)); }

// Any other string, or a value that is not a string, is an error.
inline json::Result<GestureResult> gestureResultFromJSON(const json::Value& v) {
    const std::string* s = v.asString();
    if (!s) return json::fail("a gesture result must be a string");
    if (auto r = gestureResult(*s)) return *r;
    return json::fail("unknown gesture result \"" + *s + "\"");
}

}  // namespace kestrilo
