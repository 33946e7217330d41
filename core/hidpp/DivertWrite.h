#pragma once
// One reporting change to send to a reprogrammable control.

#include <array>
#include <cstdint>

namespace kestrilo::Hidpp {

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
