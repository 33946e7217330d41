#pragma once
// Media keys, numbered as the system-defined auxiliary key events that post them.

#include <cstdint>
#include <optional>

namespace kestrilo {

enum class MediaKey : std::int32_t {
    soundUp = 0,
    soundDown = 1,
    mute = 7,
    play = 16,
    next = 17,
    previous = 18,
};

constexpr std::int32_t rawValue(MediaKey key) { return static_cast<std::int32_t>(key); }

// Exactly one of the six numbers, or nothing.
constexpr std::optional<MediaKey> mediaKey(std::int32_t raw) {
    switch (raw) {
        case 0: case 1: case 7: case 16: case 17: case 18: return static_cast<MediaKey>(raw);
        default: return std::nullopt;
    }
}

}  // namespace kestrilo
