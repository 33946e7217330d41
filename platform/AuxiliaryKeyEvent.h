#pragma once

#include <cstdint>
#include <optional>

namespace kestrilo::platform {

// The system-defined event that carries a media key: subtype 8, the key's
// number in bits 16-31 of data1 and its state (down or up) in bits 8-15.
// The numbers are the program's media key numbers (0 volume up, 1 volume
// down, 7 mute, 16 play/pause, 17 next, 18 previous).
namespace AuxiliaryKeyEvent {

inline constexpr std::int16_t subtype = 8;

enum class State : std::int64_t { down = 0xA00, up = 0xB00 };

constexpr std::int64_t data1(std::int64_t key, State state) {
    return (key << 16) | static_cast<std::int64_t>(state);
}

constexpr std::int64_t key(std::int64_t data1) { return (data1 >> 16) & 0xFFFF; }

// Nothing for a state byte that is neither down nor up.
constexpr std::optional<State> state(std::int64_t data1) {
    switch (data1 & 0xFF00) {
        case static_cast<std::int64_t>(State::down): return State::down;
        case static_cast<std::int64_t>(State::up): return State::up;
        default: return std::nullopt;
    }
}

}  // namespace AuxiliaryKeyEvent

}  // namespace kestrilo::platform
