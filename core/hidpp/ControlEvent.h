#pragma once
// The content of one reprogrammable-controls device event: the diverted
// controls held down now, or raw motion counts.

#include <cstdint>
#include <variant>
#include <vector>

namespace kestrilo::Hidpp {

struct ControlEvent {
    struct Buttons {
        // In report order, zero entries dropped.
        std::vector<std::uint16_t> held;
        friend bool operator==(const Buttons&, const Buttons&) = default;
    };
    struct RawXY {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        friend bool operator==(const RawXY&, const RawXY&) = default;
    };

    std::variant<Buttons, RawXY> content;

    static ControlEvent buttons(std::vector<std::uint16_t> held) { return {Buttons{std::move(held)}}; }
    static ControlEvent rawXY(std::int32_t dx, std::int32_t dy) { return {RawXY{dx, dy}}; }

    [[nodiscard]] const Buttons* asButtons() const { return std::get_if<Buttons>(&content); }
    [[nodiscard]] const RawXY* asRawXY() const { return std::get_if<RawXY>(&content); }

    friend bool operator==(const ControlEvent&, const ControlEvent&) = default;
};

}  // namespace kestrilo::Hidpp
