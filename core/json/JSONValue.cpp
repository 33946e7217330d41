/*
 * Converts JSONValue trees to and from json::Value, strips nulls and compares trees, each by
 * walking the tree recursively. Integers and doubles merge into one number kind on the way in, and
 * toJSON decides again on the way out which of the two to write. A failure in a nested element
 * ends the whole conversion from json::Value.
 */
#include "core/json/JSONValue.h"

#include <cmath>

#include "core/text/Text.h"

namespace kestrilo {

namespace {
constexpr double kTwoTo53 = 9007199254740992.0;
}

// The cast holds only while Case lists its enumerators in the order of the variant's alternatives;
// reordering just one of them would mislabel values.
JSONValue::Case JSONValue::kind() const { return static_cast<Case>(storage_.index()); }

std::optional<bool> JSONValue::boolean() const {
    if (const bool* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<double> JSONValue::number() const {
    if (const double* d = std::get_if<double>(&storage_)) return *d;
    return std::nullopt;
}

// Nulls go from objects at each level but keep their place in arrays, and an object left without
// members stays: {"a":{"b":null},"c":[null]} becomes {"a":{},"c":[null]}.
JSONValue JSONValue::withoutNulls() const {
    if (const Object* o = object()) {
        Object out;
        for (const auto& [key, value] : *o)
            if (!value.isNull()) out.emplace(key, value.withoutNulls());
        return out;
    }
    if (const Array* a = array()) {
        Array out;
        out.reserve(a->size());
        for (const auto& element : *a) out.push_back(element.withoutNulls());
        return out;
    }
    return *this;
}

json::Result<JSONValue> JSONValue::fromJSON(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Null: return JSONValue();
        case json::Value::Kind::Bool: return JSONValue(*v.asBool());
        case json::Value::Kind::Int:
        // An integer beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
        case json::Value::Kind::Double: return JSONValue(*v.asNumber());
        case json::Value::Kind::String: return JSONValue(*v.asString());
        case json::Value::Kind::Array: {
            Array out;
            out.reserve(v.asArray()->size());
            for (const auto& element : *v.asArray()) {
                auto converted = fromJSON(element);
                if (!converted) return converted;
                out.push_back(std::move(*converted));
            }
            return JSONValue(std::move(out));
        }
        case json::Value::Kind::Object: {
            Object out;
            for (const auto& m : *v.asObject()) {
                auto converted = fromJSON(m.value);
                if (!converted) return converted;
                out.insert_or_assign(m.key, std::move(*converted));
            }
            return JSONValue(std::move(out));
        }
    }
    return json::fail("unknown JSON value");
}

json::Value JSONValue::toJSON() const {
    switch (kind()) {
        case Case::null: return json::Value();
        case Case::boolean: return json::Value(*boolean());
        case Case::number: {
            // The magnitude bound also keeps the cast within int64. So 3.0 is written as 3, while
            // 2.5 and 2^53 itself stay doubles.
            const double d = *number();
            // Rounding halves away from zero leaves an integral value unchanged.
            if (std::isfinite(d) && std::round(d) == d && std::fabs(d) < kTwoTo53)
                return json::Value(static_cast<std::int64_t>(d));
            return json::Value(d);  // NaN and infinities fail when written
        }
        case Case::string: return json::Value(*string());
        case Case::array: {
            json::Array out;
            out.reserve(array()->size());
            for (const auto& element : *array()) out.push_back(element.toJSON());
            return out;
        }
        case Case::object: {
            json::Object out;
            for (const auto& [key, value] : *object()) out.append(key, value.toJSON());
            return out;
        }
    }
    return json::Value();
}

namespace {

// The first pass looks keys up byte for byte and is enough when it finds them all. Only a missing
// key leads to the normalized comparison, which starts over from the first member of a; there an
// accented letter stored as one code point matches the same letter followed by a combining accent.
bool objectsEqual(const JSONValue::Object& a, const JSONValue::Object& b) {
    if (a.size() != b.size()) return false;
    bool exactKeys = true;
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end()) {
            exactKeys = false;
            break;
        }
        if (!(value == it->second)) return false;
    }
    if (exactKeys) return true;
    // Keys that differ in bytes may still be canonically equivalent.
    std::map<std::string, const JSONValue*> normalized;
    for (const auto& [key, value] : b) normalized.emplace(text::nfc(key), &value);
    // Keys of b that normalize alike collapse into one entry, so the sizes differ and the objects
    // count as unequal.
    if (normalized.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        auto it = normalized.find(text::nfc(key));
        if (it == normalized.end() || !(value == *it->second)) return false;
    }
    return true;
}

}  // namespace

bool operator==(const JSONValue& a, const JSONValue& b) {
    // Once the kinds agree, each case below may dereference both sides. A true therefore differs
    // from the number 1, and a NaN does not equal itself.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JSONValue::Case::null: return true;
        case JSONValue::Case::boolean: return *a.boolean() == *b.boolean();
        case JSONValue::Case::number: return *a.number() == *b.number();
        case JSONValue::Case::string: return text::canonicallyEqual(*a.string(), *b.string());
        case JSONValue::Case::array: return *a.array() == *b.array();
        case JSONValue::Case::object: return objectsEqual(*a.object(), *b.object());
    }
    return false;
}

}  // namespace kestrilo
