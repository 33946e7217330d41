/*
 * Turns C++ values into json::Value trees and back, choosing the conversion by type at compile
 * time. Writing goes through the encode overloads; reading goes through decode, which hands over
 * to a Decoder specialization. Optionals, lists and maps call back into encode or decode for what
 * they hold, so they can nest, and a record joins in through its own toJSON and fromJSON. Encoding
 * has no error result, while decoding returns a Result and gives up at the first element that does
 * not fit.
 */
#pragma once
// Generic conversion between values that have a JSON form and the json::Value
// tree: a record (toJSON / fromJSON), text, numbers, flags, and lists and maps
// of those. Decoding here is strict (any mismatch is an error); the records'
// own fromJSON decide how tolerant they are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/Value.h"

namespace kestrilo::json {

template <class T>
concept Record = requires(const T& t) {
    { t.toJSON() } -> std::convertible_to<Value>;
};

template <class T>
concept DecodableRecord = requires(const Value& v) {
    { T::fromJSON(v) } -> std::same_as<Result<T>>;
};

inline Value encode(const Value& v) { return v; }
inline Value encode(const std::string& s) { return Value(s); }
// Without this overload a string literal would convert to bool rather than to std::string, and be
// written as true.
inline Value encode(const char* s) { return Value(s); }
inline Value encode(bool b) { return Value(b); }
inline Value encode(double d) { return Value(d); }
// Without this template an int argument would be ambiguous between the bool and double overloads.
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Value encode(T n) { return Value(static_cast<std::int64_t>(n)); }
template <Record T>
Value encode(const T& r) { return r.toJSON(); }
// Declared ahead of the bodies so that containers can nest in either order: the vector body must
// already see the map overload to encode a vector of maps.
template <class T>
Value encode(const std::optional<T>& o);
template <class T>
Value encode(const std::vector<T>& list);
template <class T>
Value encode(const std::map<std::string, T>& map);

template <class T>
Value encode(const std::optional<T>& o) { return o ? encode(*o) : Value(); }
template <class T>
Value encode(const std::vector<T>& list) {
    Array out;
    out.reserve(list.size());
    for (const auto& item : list) out.push_back(encode(item));
    return out;
}
template <class T>
Value encode(const std::map<std::string, T>& map) {
    Object out;
    for (const auto& [k, item] : map) out.append(k, encode(item));
    return out;
}

// A class template, because the target type appears only in the return type and functions cannot
// be partially specialized. It has no general definition, so decoding an unsupported type does not
// compile.
template <class T>
struct Decoder;

template <class T>
Result<T> decode(const Value& v) { return Decoder<T>::decode(v); }

template <DecodableRecord T>
struct Decoder<T> {
    static Result<T> decode(const Value& v) { return T::fromJSON(v); }
};
template <>
struct Decoder<Value> {
    static Result<Value> decode(const Value& v) { return v; }
};
template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Value& v) {
        if (const auto* s = v.asString()) return *s;
        return fail("expected a string");
    }
};
template <>
struct Decoder<bool> {
    static Result<bool> decode(const Value& v) {
        if (auto b = v.asBool()) return *b;
        return fail("expected a boolean");
    }
};
template <>
struct Decoder<double> {
    static Result<double> decode(const Value& v) {
        if (auto d = v.asNumber()) return *d;
        return fail("expected a number");
    }
};
template <>
struct Decoder<std::int64_t> {
    static Result<std::int64_t> decode(const Value& v) {
        if (auto n = v.asInt64()) return *n;
        return fail("expected a whole number");
    }
};
template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(const Value& v) {
        // Null reads as the empty optional, mirroring encode; a value of the wrong type is still
        // an error, not an empty optional.
        if (v.isNull()) return std::optional<T>();
        // Qualified because the member named decode would hide the namespace's template.
        auto inner = KESTRILO_TRY(json::decode<T>(v));
        return std::optional<T>(std::move(inner));
    }
};
template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Value& v) {
        const Array* array = v.asArray();
        if (!array) return fail("expected an array");
        std::vector<T> out;
        for (const auto& e : *array) {
            auto item = KESTRILO_TRY(json::decode<T>(e));
            out.push_back(std::move(item));
        }
        return out;
    }
};
template <class T>
struct Decoder<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> decode(const Value& v) {
        const Object* object = v.asObject();
        if (!object) return fail("expected an object");
        std::map<std::string, T> out;
        for (const auto& m : *object) {
            auto item = KESTRILO_TRY(json::decode<T>(m.value));
            out.insert_or_assign(m.key, std::move(item));
        }
        return out;
    }
};

}  // namespace kestrilo::json
