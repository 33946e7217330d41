#pragma once
// A JSON tree for JSON whose shape is not a fixed record (sync documents,
// request and reply bodies, remote statistics, the update manifest).
//
// Numbers are doubles. When written, an integral number below 2^53 in
// magnitude is an integer (3.0 is "3", -0.0 is "0"); NaN and infinities cannot
// be written. Strings compare by Unicode canonical equivalence.

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/Codable.h"
#include "core/json/Parser.h"
#include "core/json/Value.h"
#include "core/json/Writer.h"

namespace kestrilo {

class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;
    enum class Case { boolean, number, string, array, object, null };

    JSONValue() = default;  // null
    static JSONValue null() { return JSONValue(); }
    JSONValue(bool b) : storage_(b) {}
    JSONValue(double d) : storage_(d) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    JSONValue(T n) : storage_(static_cast<double>(n)) {}
    JSONValue(std::string s) : storage_(std::move(s)) {}
    JSONValue(const char* s) : storage_(std::string(s)) {}
    JSONValue(Array a) : storage_(std::move(a)) {}
    JSONValue(Object o) : storage_(std::move(o)) {}

    [[nodiscard]] Case kind() const;
    [[nodiscard]] bool isNull() const { return kind() == Case::null; }

    // Each holds the payload only when the value is of that case.
    [[nodiscard]] std::optional<bool> boolean() const;
    [[nodiscard]] std::optional<double> number() const;
    [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&storage_); }
    [[nodiscard]] const Array* array() const { return std::get_if<Array>(&storage_); }
    [[nodiscard]] const Object* object() const { return std::get_if<Object>(&storage_); }
    // In-place access, for code that rebuilds a tree without copying it.
    Array* array() { return std::get_if<Array>(&storage_); }
    Object* object() { return std::get_if<Object>(&storage_); }

    // A copy with null object members removed, recursively (array elements stay).
    [[nodiscard]] JSONValue withoutNulls() const;

    // The tree of any value that has a JSON form; never fails (a failure gives null).
    template <class T>
    static JSONValue encoding(const T& value);

    // The value of type T read from this tree, or nothing on any failure.
    template <class T>
    [[nodiscard]] std::optional<T> decode() const;

    // The tree's own JSON form.
    static json::Result<JSONValue> fromJSON(const json::Value& v);
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    std::variant<bool, double, std::string, Array, Object, std::monostate> storage_{std::monostate{}};
};

template <class T>
JSONValue JSONValue::encoding(const T& value) {
    auto text = json::write(json::encode(value), json::Layout::Pretty);
    auto tree = json::parse(text ? std::string_view(*text) : std::string_view("null"));
    if (!tree) return JSONValue();
    auto result = fromJSON(*tree);
    return result ? std::move(*result) : JSONValue();
}

template <class T>
std::optional<T> JSONValue::decode() const {
    auto text = json::write(toJSON(), json::Layout::Compact);
    if (!text) return std::nullopt;
    auto tree = json::parse(*text);
    if (!tree) return std::nullopt;
    auto value = json::decode<T>(*tree);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace kestrilo
