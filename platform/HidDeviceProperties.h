#pragma once
// The properties of a HID device the program reads. Each may be missing, as
// the HID layer does not promise any of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/HidUsagePair.h"

namespace kestrilo::platform {

struct HidDeviceProperties {
    std::optional<std::int64_t> vendorId{};                    // "VendorID"
    std::optional<std::int64_t> productId{};                   // "ProductID"
    std::optional<std::string> transport{};                    // "Transport": "USB", "Bluetooth Low Energy", ...
    std::optional<std::string> product{};                      // "Product": the name the device gives itself
    std::optional<std::vector<HidUsagePair>> usagePairs{};     // "DeviceUsagePairs"
    // The system's own driver sets the scroll wheel's mode of the mice behind
    // this interface whenever one connects (Linux's Logitech HID++ drivers do).
    bool systemSetsWheelMode = false;

    friend bool operator==(const HidDeviceProperties&, const HidDeviceProperties&) = default;
};

}  // namespace kestrilo::platform
