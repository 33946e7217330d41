#pragma once
// The device values last read from a mouse, stamped with the sighting at
// which they were first recorded.

#include <cstdint>
#include <optional>

#include "core/json/Value.h"
#include "core/model/SmartShiftSettings.h"

namespace kestrilo {

struct MouseInfo;

struct MouseState {
    std::optional<std::int64_t> dpi;
    std::optional<SmartShiftSettings> smartShift;
    std::optional<std::int64_t> reportRateHz;
    std::int64_t at = 0;  // ms since 1970-01-01 UTC

    // The values of `mouse` stamped `at`, or nothing when it reported none.
    static std::optional<MouseState> of(const MouseInfo& mouse, std::int64_t at);
    // The state to store after reading `fresh` with `stored` on record: the
    // stored one keeps its time while the values stay the same.
    static std::optional<MouseState> reported(const std::optional<MouseState>& fresh,
                                              const std::optional<MouseState>& stored);
    // The later of two states (the first on a tie).
    static std::optional<MouseState> latest(const std::optional<MouseState>& a, const std::optional<MouseState>& b);

    // The same device values; `at` is not compared.
    [[nodiscard]] bool sameValues(const std::optional<MouseState>& other) const;

    // Absent fields are left out; "at" is always written.
    [[nodiscard]] json::Value toJSON() const;
    static json::Result<MouseState> fromJSON(const json::Value& v);

    friend bool operator==(const MouseState&, const MouseState&) = default;
};

}  // namespace kestrilo
