#pragma once
// One matching dictionary of a HID manager. A device matches when every key
// given matches: the vendor id exactly, the transport text exactly, and the
// usage page (with the usage, when given) against any one of its usage pairs.
// A device missing a property that a key asks for does not match.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/HidDeviceProperties.h"

namespace kestrilo::platform {

struct HidMatching {
    std::optional<std::int64_t> vendorId{};   // "VendorID"
    std::optional<std::int64_t> usagePage{};  // "DeviceUsagePage"
    std::optional<std::int64_t> usage{};      // "DeviceUsage"
    std::optional<std::string> transport{};   // "Transport"

    [[nodiscard]] bool matches(const HidDeviceProperties& device) const;

    friend bool operator==(const HidMatching&, const HidMatching&) = default;
};

}  // namespace kestrilo::platform
