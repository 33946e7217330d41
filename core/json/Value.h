#pragma once
// The JSON tree the rest of the program reads from and writes to.
//
// Unlike JSONValue (the free-form tree, whose numbers are doubles), this tree keeps
// what a JSON text said exactly: an integer stays an exact int64, a fraction is
// a double, null is distinct from a missing member, and booleans are never
// numbers. Objects keep their members in the order they were added, so a
// record writes its keys in declaration order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace kestrilo::json {

// Parsing, writing and record decoding fail with the program's one Error
// (its message says what was wrong, its code is 0).
using platform::Error;
using platform::fail;

template <class T>
using Result = std::expected<T, Error>;

class Value;
using Array = std::vector<Value>;
struct Member;

// An object: members in insertion order. `set` replaces an existing member in
// place; `append` adds without looking (for writers that know keys are unique).
class Object {
public:
    // Defined below, once Member is complete: std::vector needs its element
    // type complete wherever one of its members is instantiated, and clang
    // instantiates them (constexpr since C++20) where they are first used.
    Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();

    [[nodiscard]] const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

    void set(std::string key, Value value);
    void append(std::string key, Value value);
    bool erase(std::string_view key);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const;
    [[nodiscard]] std::vector<Member>::const_iterator begin() const;
    [[nodiscard]] std::vector<Member>::const_iterator end() const;
    std::vector<Member>& members() { return members_; }
    [[nodiscard]] const std::vector<Member>& members() const { return members_; }

private:
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind { Null, Bool, Int, Double, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : storage_(b) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Value(T n) : storage_(static_cast<std::int64_t>(n)) {}
    Value(double d) : storage_(Fraction{d, Literal::any}) {}
    // The nearest double of an integer literal past the signed 64-bit range.
    // It may be -2^63 itself, yet no integer reader takes it: the literal
    // said a number that no int64 holds.
    [[nodiscard]] static Value integerPastInt64(double nearest) {
        Value v;
        v.storage_ = Fraction{nearest, Literal::integerPastInt64};
        return v;
    }
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(json::Array a) : storage_(std::move(a)) {}
    Value(json::Object o) : storage_(std::move(o)) {}

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(storage_.index()); }
    [[nodiscard]] bool isNull() const { return kind() == Kind::Null; }
    [[nodiscard]] bool isBool() const { return kind() == Kind::Bool; }
    [[nodiscard]] bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Double; }
    [[nodiscard]] bool isString() const { return kind() == Kind::String; }
    [[nodiscard]] bool isArray() const { return kind() == Kind::Array; }
    [[nodiscard]] bool isObject() const { return kind() == Kind::Object; }

    // Exact accessors: a value of another kind gives nothing.
    [[nodiscard]] std::optional<bool> asBool() const;
    [[nodiscard]] const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    [[nodiscard]] const json::Array* asArray() const { return std::get_if<json::Array>(&storage_); }
    [[nodiscard]] const json::Object* asObject() const { return std::get_if<json::Object>(&storage_); }
    json::Array* asArray() { return std::get_if<json::Array>(&storage_); }
    json::Object* asObject() { return std::get_if<json::Object>(&storage_); }

    // Any number, integer or fraction, as a double.
    [[nodiscard]] std::optional<double> asNumber() const;
    // A whole number within the signed 64-bit range: 1200 and 1200.0 yes,
    // 1200.5 no, 2^63 no, -9223372036854775809 no. Integers never pass
    // through a double.
    [[nodiscard]] std::optional<std::int64_t> asInt64() const;
    // Whether this is an integer literal past the signed 64-bit range, which
    // readers that truncate fractions refuse as well.
    [[nodiscard]] bool isIntegerPastInt64() const {
        const auto* f = std::get_if<Fraction>(&storage_);
        return f && f->literal == Literal::integerPastInt64;
    }
    // The raw payloads, for the writer and for tests.
    [[nodiscard]] const std::int64_t* rawInt() const { return std::get_if<std::int64_t>(&storage_); }
    [[nodiscard]] const double* rawDouble() const {
        const auto* f = std::get_if<Fraction>(&storage_);
        return f ? &f->value : nullptr;
    }

    // Member lookup on an object; nothing on any other kind.
    [[nodiscard]] const Value* find(std::string_view key) const;

    // Structural equality. Numbers compare by value (the integer 4 equals the
    // fraction 4.0); objects compare as sets of members, whatever their order.
    friend bool operator==(const Value& a, const Value& b);

private:
    enum class Literal { any, integerPastInt64 };
    struct Fraction {
        double value;
        Literal literal;
    };
    std::variant<std::monostate, bool, std::int64_t, Fraction, std::string, json::Array, json::Object> storage_;
};

struct Member {
    std::string key;
    Value value;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.cbegin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.cend(); }

// Makes an object from key/value pairs in the given order (keys must be distinct).
Object makeObject(std::initializer_list<std::pair<std::string_view, Value>> members);

}  // namespace kestrilo::json
