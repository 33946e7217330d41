#pragma once
// One reporting change to send to a reprogrammable control.

#include <array>
#include <cstdint>

namespace kestrilo::Hidpp {

// A control diverted to the host, or given back to the mouse.
enum class Reporting { giveBack, divert };
// Whether the control's raw motion goes with it.
enum class RawXY { without, with };
// Whether the gesture buttons may be diverted now.
enum class Divert { forbidden, allowed };
// Whether Logi Options+ runs, which then owns the mice's controls.
enum class OptionsPlus { notRunning, running };
// Whether the mouse reconnected since it was told, and may have forgotten.
enum class Told { current, stale };

struct DivertWrite {
    std::uint16_t cid = 0;
    bool divert = false;  // false gives the control back
    // The control can report raw motion, which is diverted and given back with it.
    bool rawXY = false;

    // The parameters of the set-reporting request.
    [[nodiscard]] std::array<std::uint8_t, 5> args() const;

    friend bool operator==(const DivertWrite&, const DivertWrite&) = default;
};

}  // namespace kestrilo::Hidpp
