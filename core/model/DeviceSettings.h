#pragma once
// One mouse model's wanted settings. Every field is optional: absent means
// "leave that property of the mouse alone". Kept per model, under the model
// name that modelName derives from a mouse's name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/Value.h"
#include "core/model/SmartShiftSettings.h"

namespace kestrilo {

struct DeviceSettings {
    std::optional<std::int64_t> dpi;
    std::optional<std::int64_t> reportRateHz;
    std::optional<SmartShiftSettings> smartShift;
    std::optional<bool> invertScroll;
    std::optional<bool> invertThumbWheel;

    [[nodiscard]] bool isEmpty() const;

    // The model name of a mouse name: blanks trimmed, then a trailing
    // " for business" and then a trailing " b" removed (any letter case),
    // repeated until nothing changes, so that the model name of a model name
    // is itself and every lookup agrees with the keys normalization writes.
    static std::string modelName(std::string_view name);

    // All five keys, absent fields as null.
    [[nodiscard]] json::Value toJSON() const;
    // Fails only when `v` is not an object; each key falls back by itself.
    static json::Result<DeviceSettings> fromJSON(const json::Value& v);

    friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

}  // namespace kestrilo
