#pragma once
// One output report an interface received, as the request log keeps it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrilo::platform::sim {

struct SimHidRequest {
    enum class Outcome {
        answered,     // replied at once (on the manager's loop)
        error,        // answered with an error report
        late,         // replied after a fault's delay
        unanswered,   // lost to a fault, or nobody answers that index
        writeFailed,  // the output report was refused
        ignored,      // not a HID++ long report
    };

    std::string interface;                 // the interface's key
    std::uint8_t device = 0;               // byte 1
    std::uint8_t featureIndex = 0;         // byte 2
    std::optional<std::uint16_t> feature{};  // what that index stands for on the mouse addressed
    std::uint8_t function = 0;             // byte 3, high nibble
    std::uint8_t softwareId = 0;           // byte 3, low nibble
    std::vector<std::uint8_t> params;      // bytes 4 to 19
    Outcome outcome = Outcome::answered;

    // Whether the parameters begin with `prefix` (the rest being anything).
    [[nodiscard]] bool paramsStartWith(std::span<const std::uint8_t> prefix) const {
        return prefix.size() <= params.size() && std::equal(prefix.begin(), prefix.end(), params.begin());
    }
};

}  // namespace kestrilo::platform::sim
