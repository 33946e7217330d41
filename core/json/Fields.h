#pragma once
// Tolerant readers of one member of a record, shared by every record's
// decoding: a member that is missing (nullptr), null, or of the wrong type
// reads as nothing, and the record falls back to its default.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/Value.h"

namespace kestrilo::json {

inline std::optional<std::int64_t> readInt(const Value* v) { return v ? v->asInt64() : std::nullopt; }
inline std::optional<double> readNumber(const Value* v) { return v ? v->asNumber() : std::nullopt; }
inline std::optional<bool> readBool(const Value* v) { return v ? v->asBool() : std::nullopt; }
inline std::optional<std::string> readString(const Value* v) {
    if (const std::string* s = v ? v->asString() : nullptr) return *s;
    return std::nullopt;
}

// A list whose elements each read through `element` (a callable taking a
// const Value& and giving an optional or a Result). Null elements are dropped;
// one element of any other unreadable kind makes the whole list unreadable.
template <class T, class Read>
std::optional<std::vector<T>> readList(const Value* v, Read element) {
    const Array* array = v ? v->asArray() : nullptr;
    if (!array) return std::nullopt;
    std::vector<T> out;
    out.reserve(array->size());
    for (const Value& e : *array) {
        if (e.isNull()) continue;
        auto read = element(e);
        if (!read) return std::nullopt;
        out.push_back(std::move(*read));
    }
    return out;
}

// A map read member by member the same way: null members dropped, one
// unreadable member makes the whole map unreadable. Names are kept as written.
template <class T, class Read>
std::optional<std::map<std::string, T>> readMap(const Value* v, Read member) {
    const Object* object = v ? v->asObject() : nullptr;
    if (!object) return std::nullopt;
    std::map<std::string, T> out;
    for (const Member& m : *object) {
        if (m.value.isNull()) continue;
        auto read = member(m.value);
        if (!read) return std::nullopt;
        out.insert_or_assign(m.key, std::move(*read));
    }
    return out;
}

inline std::optional<std::string> stringElement(const Value& v) { return readString(&v); }

// Writers of optional members: an absent value is null.
template <class T>
Value orNull(const std::optional<T>& v) {
    if (!v) return Value();
    if constexpr (requires { v->toJSON(); })
        return v->toJSON();
    else
        return Value(*v);
}

template <class T>
Value arrayOf(const std::vector<T>& items) {
    Array out;
    out.reserve(items.size());
    for (const T& item : items) {
        if constexpr (requires { item.toJSON(); })
            out.push_back(item.toJSON());
        else
            out.push_back(Value(item));
    }
    return out;
}

template <class T>
Value objectOf(const std::map<std::string, T>& map) {
    Object out;
    for (const auto& [key, item] : map) {
        if constexpr (requires { item.toJSON(); })
            out.append(key, item.toJSON());
        else
            out.append(key, Value(item));
    }
    return out;
}

}  // namespace kestrilo::json
