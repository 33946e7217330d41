/*
 * Looks up and edits the members of a JSON object, reads a value as a bool, double or int64, and
 * compares two values. Object lookups are linear scans over one member vector, and set and
 * Value::find build on the same scan. Equality is recursive: operator== handles numbers first,
 * then kinds, and passes objects to objectsEqual, which comes back to operator== for each pair of
 * member values.
 */
#include "core/json/Value.h"

#include <cmath>
#include <unordered_map>

namespace kestrilo::json {

const Value* Object::find(std::string_view key) const {
    // Scans from the front, so if append has stored a key twice, the earlier member is the one
    // found.
    for (const auto& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

void Object::set(std::string key, Value value) {
    // Overwriting through the pointer keeps the member's position. The push_back below may
    // reallocate the vector, so pointers from an earlier find do not survive adding a key.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members_.push_back(Member{std::move(key), std::move(value)});
}

void Object::append(std::string key, Value value) { members_.push_back(Member{std::move(key), std::move(value)}); }

bool Object::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->key == key) {
            members_.erase(it);
            // Returning at once matters: erase has invalidated `it`. Only the first member with
            // this key goes.
            return true;
        }
    }
    return false;
}

Object makeObject(std::initializer_list<std::pair<std::string_view, Value>> members) {
    Object o;
    // Elements of an initializer_list are const, so each value is copied, not moved.
    for (const auto& [k, v] : members) o.append(std::string(k), v);
    return o;
}

std::optional<bool> Value::asBool() const {
    if (const bool* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<double> Value::asNumber() const {
    // Past 2^53 this can round: 9007199254740993 comes out as 9007199254740992.
    if (const auto* i = rawInt()) return static_cast<double>(*i);
    if (const auto* d = rawDouble()) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const {
    if (const auto* i = rawInt()) return *i;
    // Must come before the range test: the nearest double of -9223372036854775809 is -2^63, which
    // that test would accept.
    if (isIntegerPastInt64()) return std::nullopt;
    if (const auto* d = rawDouble()) {
        // -2^63 is exactly representable; 2^63 is the first value past the range.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    if (const auto* o = asObject()) return o->find(key);
    return nullptr;
}

namespace {

// Both arguments must be numbers; otherwise both raw pointers of one side are null and the
// dereferences below fail.
bool numbersEqual(const Value& a, const Value& b) {
    const auto* ai = a.rawInt();
    const auto* bi = b.rawInt();
    // Comparing as integers keeps 2^53 and 2^53 + 1 apart, which as doubles would be equal.
    if (ai && bi) return *ai == *bi;
    if (!ai && !bi) return *a.rawDouble() == *b.rawDouble();
    // One integer, one fraction: equal only when the fraction is that exact integer.
    const std::int64_t i = ai ? *ai : *bi;
    const Value& other = ai ? b : a;
    // With 4 against 4.0 this gives 4 and the result is true; with 4 against 4.5 it is empty and
    // the result is false.
    const auto whole = other.asInt64();
    return whole && *whole == i;
}

bool objectsEqual(const Object& a, const Object& b) {
    if (a.size() != b.size()) return false;
    // For few members a nested scan avoids building a hash index; larger objects take the index
    // below, so the cost does not grow with the square of the size.
    if (a.size() <= 8) {
        for (const auto& m : a) {
            const Value* other = b.find(m.key);
            if (!other || !(m.value == *other)) return false;
        }
        return true;
    }
    // Borrows keys and values from `b`, which outlives the index.
    std::unordered_map<std::string_view, const Value*> index;
    index.reserve(b.size());
    for (const auto& m : b) index[m.key] = &m.value;
    // A repeated key in `b` collapses to one entry, so a smaller index means the key sets cannot
    // match one to one.
    if (index.size() != a.size()) return false;
    for (const auto& m : a) {
        auto it = index.find(m.key);
        if (it == index.end() || !(m.value == *it->second)) return false;
    }
    return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return *a.asBool() == *b.asBool();
        case Value::Kind::String: return *a.asString() == *b.asString();
        // Vector equality compares sizes, then elements in order through this same operator.
        case Value::Kind::Array: return *a.asArray() == *b.asArray();
        case Value::Kind::Object: return objectsEqual(*a.asObject(), *b.asObject());
        // Two numbers have already returned above, so these cases only complete the switch.
        case Value::Kind::Int:
        case Value::Kind::Double: break;
    }
    return false;
}

}  // namespace kestrilo::json
