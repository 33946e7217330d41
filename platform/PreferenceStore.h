#pragma once
// A preferences domain of the current user (the global domain, which every
// application reads): values by key, changed in memory and written out by
// synchronize().
//
// Thread-safe.

#include <optional>
#include <string_view>

#include "platform/PropertyValue.h"

namespace kestrilo::platform {

class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    // The value under `key`, pending changes included; nothing when absent.
    [[nodiscard]] virtual std::optional<PropertyValue> value(std::string_view key) const = 0;
    // Sets (nothing: removes) the value in memory; false when refused.
    virtual bool setValue(std::string_view key, std::optional<PropertyValue> value) = 0;
    // Writes pending changes out and takes in what others wrote; false when
    // that failed (the pending changes are kept for the next try).
    virtual bool synchronize() = 0;
};

}  // namespace kestrilo::platform
