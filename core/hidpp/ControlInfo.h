#pragma once
// One reprogrammable control of a mouse, as its control-info reply gives it.

#include <cstdint>

namespace kestrilo::Hidpp {

struct ControlInfo {
    std::uint16_t cid = 0;
    std::uint16_t taskId = 0;
    // Low byte: the flags byte; high byte: the additional flags byte.
    std::uint16_t flags = 0;
    std::uint8_t position = 0;
    std::uint8_t group = 0;
    std::uint8_t groupMask = 0;

    static constexpr std::uint16_t divertableFlag = 0x0020;
    static constexpr std::uint16_t rawXYFlag = 0x0100;

    [[nodiscard]] bool divertable() const { return (flags & divertableFlag) != 0; }
    // The control can report its raw motion while diverted.
    [[nodiscard]] bool rawXY() const { return (flags & rawXYFlag) != 0; }

    friend bool operator==(const ControlInfo&, const ControlInfo&) = default;
};

}  // namespace kestrilo::Hidpp
