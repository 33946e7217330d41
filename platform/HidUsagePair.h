#pragma once
// One entry of a HID device's "DeviceUsagePairs" property: the usage page and
// usage of one of its top-level collections. Either key may be missing.

#include <cstdint>
#include <optional>

namespace kestrilo::platform {

struct HidUsagePair {
    std::optional<std::int64_t> usagePage{};  // "DeviceUsagePage"
    std::optional<std::int64_t> usage{};      // "DeviceUsage"

    friend bool operator==(const HidUsagePair&, const HidUsagePair&) = default;
};

}  // namespace kestrilo::platform
