#pragma once
// The SmartShift wheel state of a mouse as read from it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/Value.h"

namespace kestrilo {

struct SmartShiftState {
    bool supported = false;                  // the mouse has a SmartShift wheel whose state was read
    std::optional<std::string> wheelMode;    // "free", "ratchet", or absent
    bool automatic = false;                  // "auto": shifts from ratchet to free spin by itself
    std::optional<std::int64_t> sensitivity; // the automatic-shift threshold, 1...50

    // No readable SmartShift wheel: the default of a mouse record.
    static SmartShiftState unsupported() { return SmartShiftState{}; }

    // All four keys, absent fields as null.
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const SmartShiftState&, const SmartShiftState&) = default;
};

}  // namespace kestrilo
