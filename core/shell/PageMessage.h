#pragma once
// One message of the settings page to the host: a JSON object with a text
// "type". The readers give each kind of field the page may send; a field that
// is missing or of an unreadable kind gives nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/Value.h"

namespace kestrilo {

struct PageMessage {
    // Page messages are small; these keep a hostile page from making the
    // host parse megabytes or recurse deeply.
    static constexpr std::size_t maxBytes = 1u << 20;
    static constexpr std::size_t maxDepth = 64;

    std::string type;
    json::Object body;  // the whole object, "type" included

    // Nothing for text that is not JSON, too big or deep, not an object, or
    // without a text "type".
    [[nodiscard]] static std::optional<PageMessage> parse(std::string_view text);
    [[nodiscard]] static std::optional<PageMessage> fromValue(json::Value value);

    [[nodiscard]] const json::Value* field(std::string_view key) const { return body.find(key); }

    // A JSON string.
    [[nodiscard]] std::optional<std::string> text(std::string_view key) const;
    // Any number with its fraction dropped towards zero, or a boolean as 1 or
    // 0. A number that is not finite or lies outside the signed 64-bit range
    // has no integer part to take and reads as nothing.
    [[nodiscard]] std::optional<std::int64_t> wholeNumber(std::string_view key) const;
    // Any JSON number.
    [[nodiscard]] std::optional<double> number(std::string_view key) const;
    // A boolean; the numbers 1 and 0 count as true and false.
    [[nodiscard]] std::optional<bool> flag(std::string_view key) const;

    // A model value (settings, an action, SmartShift settings) decoded
    // tolerantly from an object. A field that is not an object or array gives
    // nothing silently; one the record refuses is logged as a bad message
    // naming `kind`, and gives nothing.
    template <class T>
    [[nodiscard]] std::optional<T> decode(std::string_view key, std::string_view kind) const {
        const json::Value* v = field(key);
        if (!v || !(v->isObject() || v->isArray())) return std::nullopt;
        auto decoded = T::fromJSON(*v);
        if (!decoded) {
            logBadMessage(kind, decoded.error().message);
            return std::nullopt;
        }
        return std::move(*decoded);
    }

private:
    static void logBadMessage(std::string_view kind, std::string_view error);
};

}  // namespace kestrilo
