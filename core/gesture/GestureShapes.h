#pragma once
// The twelve two-stroke shapes, each a first and a second stroke. The order of
// `all` is GestureResult order 5 to 16; the settings repair and the settings
// sync walk the shapes in this order. Every ordered pair of two different
// directions is exactly one row.

#include <array>
#include <optional>

#include "core/model/GestureResult.h"

namespace kestrilo::GestureShapes {

struct Row {
    GestureResult shape;
    GestureResult first;
    GestureResult second;
};

inline constexpr std::array<Row, 12> table = {{
    {GestureResult::upLeft, GestureResult::up, GestureResult::left},
    {GestureResult::upRight, GestureResult::up, GestureResult::right},
    {GestureResult::downLeft, GestureResult::down, GestureResult::left},
    {GestureResult::downRight, GestureResult::down, GestureResult::right},
    {GestureResult::leftUp, GestureResult::left, GestureResult::up},
    {GestureResult::leftDown, GestureResult::left, GestureResult::down},
    {GestureResult::rightUp, GestureResult::right, GestureResult::up},
    {GestureResult::rightDown, GestureResult::right, GestureResult::down},
    {GestureResult::upDown, GestureResult::up, GestureResult::down},
    {GestureResult::downUp, GestureResult::down, GestureResult::up},
    {GestureResult::leftRight, GestureResult::left, GestureResult::right},
    {GestureResult::rightLeft, GestureResult::right, GestureResult::left},
}};

inline constexpr std::array<GestureResult, 12> all = [] {
    std::array<GestureResult, 12> shapes{};
    for (std::size_t i = 0; i < table.size(); ++i) shapes[i] = table[i].shape;
    return shapes;
}();

// The shape drawn by `first` then `second`; nothing when no row has that pair
// (equal strokes, or a tap among them).
constexpr std::optional<GestureResult> of(GestureResult first, GestureResult second) {
    for (const Row& row : table)
        if (row.first == first && row.second == second) return row.shape;
    return std::nullopt;
}

// The first stroke of a shape; nothing for a result that is not a shape.
constexpr std::optional<GestureResult> first(GestureResult shape) {
    for (const Row& row : table)
        if (row.shape == shape) return row.first;
    return std::nullopt;
}

constexpr bool isShape(GestureResult r) { return first(r).has_value(); }

}  // namespace kestrilo::GestureShapes
