#pragma once
// One service of the HID event system (the driver side of one input device),
// as an event-system client hands it out.
//
// Thread-safe.

#include <optional>
#include <string_view>

#include "platform/PropertyValue.h"

namespace kestrilo::platform {

class HidServiceClient {
public:
    virtual ~HidServiceClient() = default;

    // Nothing when the service has no property under `key`.
    [[nodiscard]] virtual std::optional<PropertyValue> property(std::string_view key) const = 0;
    // Whether the service accepted the value.
    virtual bool setProperty(std::string_view key, const PropertyValue& value) = 0;
};

}  // namespace kestrilo::platform
