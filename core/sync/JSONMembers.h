#pragma once
// Typed look-ups of one member of a free-form JSON object, for code that walks
// sync documents: a member that is missing or of another kind reads as nothing.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/JSONValue.h"

namespace kestrilo::JSONMembers {

inline const JSONValue* member(const JSONValue::Object& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &it->second;
}

inline const JSONValue::Object* object(const JSONValue::Object& object, std::string_view key) {
    const JSONValue* v = member(object, key);
    return v ? v->object() : nullptr;
}

inline const std::string* string(const JSONValue::Object& object, std::string_view key) {
    const JSONValue* v = member(object, key);
    return v ? v->string() : nullptr;
}

// The member as an optional value, as the merge functions take them.
inline std::optional<JSONValue> optional(const JSONValue::Object& object, std::string_view key) {
    const JSONValue* v = member(object, key);
    return v ? std::optional<JSONValue>(*v) : std::nullopt;
}

// The object member, or an empty object when it is missing or not one.
inline JSONValue::Object objectOrEmpty(const JSONValue::Object& in, std::string_view key) {
    const JSONValue::Object* o = object(in, key);
    return o ? *o : JSONValue::Object{};
}

}  // namespace kestrilo::JSONMembers
