#pragma once
// The settings sync document: one JSON object shared by every edition of the
// program through the account service. Its layout is a wire format (see
// SettingsSync); this value only holds the object and compares it.

#include "core/json/JSONValue.h"
#include "core/json/Value.h"

namespace kestrilo {

struct SyncDocument {
    JSONValue::Object root;

    SyncDocument() = default;
    explicit SyncDocument(JSONValue::Object object) : root(std::move(object)) {}

    // A copy without null object members at any depth; null array elements
    // stay, objects inside arrays are cleaned too.
    [[nodiscard]] SyncDocument withoutNulls() const;

    // The bare object, no wrapper.
    [[nodiscard]] json::Value toJSON() const;
    // Fails only when `v` is not an object.
    static json::Result<SyncDocument> fromJSON(const json::Value& v);

    // JSON equality of the roots: numbers by value, members regardless of order.
    friend bool operator==(const SyncDocument& a, const SyncDocument& b);
};

}  // namespace kestrilo
