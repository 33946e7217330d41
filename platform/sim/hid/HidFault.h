#pragma once
// A fault an interface shows for the requests it matches: the request is
// lost, answered late, answered with a HID++ 2.0 or 1.0 error, or the output
// report itself is refused. Every key left out matches any request.

#include <cstdint>
#include <optional>

#include "platform/runtime/Clock.h"

namespace kestrilo::platform::sim {

struct HidFault {
    enum class Kind {
        silence,       // the device never sees the request: no state change, no answer
        late,          // the device does the request and answers `delay` later
        hidpp20Error,  // answered with byte 2 = 0xFF and `code`; not done
        hidpp10Error,  // answered in a short report with byte 2 = 0x8F and `code`; not done
        writeFails,    // the output report is refused with `status` (an errno value)
    };

    Kind kind = Kind::silence;
    std::optional<std::uint8_t> device{};     // device index
    std::optional<std::uint16_t> feature{};   // feature id the request's index stands for (0x0000: root)
    std::optional<std::uint8_t> function{};
    std::uint8_t code = 0;
    Duration delay{};
    int status = 5;                         // EIO
    std::optional<int> times{};               // how many matching requests it hits; absent: all
};

}  // namespace kestrilo::platform::sim
