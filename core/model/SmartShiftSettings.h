#pragma once
// The SmartShift part of a model's wanted settings, and of a mouse's last
// read state.

#include <cstdint>

#include "core/json/Value.h"

namespace kestrilo {

struct SmartShiftSettings {
    bool automatic = false;          // "auto": the wheel shifts from ratchet to free spin by itself
    std::int64_t sensitivity = 50;   // kept within 1...50 by normalization, not by decoding

    [[nodiscard]] json::Value toJSON() const;
    // Fails only when `v` is not an object: "auto" falls back to false, "sensitivity" to 50.
    static json::Result<SmartShiftSettings> fromJSON(const json::Value& v);

    friend bool operator==(const SmartShiftSettings&, const SmartShiftSettings&) = default;
};

}  // namespace kestrilo
