#pragma once
// A client of the HID event system: the system-wide properties of pointer
// and scroll handling (the scroll speed among them) and the list of its
// services.
//
// Thread-safe. A client stays usable for as long as it is held.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/HidServiceClient.h"
#include "platform/PropertyValue.h"

namespace kestrilo::platform {

class HidEventSystemClient {
public:
    virtual ~HidEventSystemClient() = default;

    // Nothing when the event system has no property under `key`.
    [[nodiscard]] virtual std::optional<PropertyValue> property(std::string_view key) const = 0;
    // Whether the event system accepted the value; it may refuse a key.
    virtual bool setProperty(std::string_view key, const PropertyValue& value) = 0;
    // The services present now; nothing when the list cannot be had.
    [[nodiscard]] virtual std::optional<std::vector<std::shared_ptr<HidServiceClient>>> services() const = 0;
};

}  // namespace kestrilo::platform
