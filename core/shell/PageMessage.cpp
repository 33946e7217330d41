/*
 * Decodes messages from the settings page and gives typed access to their fields. parse applies
 * the size and depth limits, then fromValue requires an object with a text "type" and keeps the
 * whole object as the body. The accessors look fields up on demand and return nothing for a
 * missing field or an unsuitable type, so callers need no separate check.
 */
#include "core/shell/PageMessage.h"

#include <fmt/format.h>

#include <cmath>

#include "core/json/Parser.h"
#include "core/store/Diag.h"

namespace kestrilo {

std::optional<PageMessage> PageMessage::parse(std::string_view text) {
    if (text.size() > maxBytes) return std::nullopt;
    auto value = json::parse(text, json::ParseLimits{.maxDepth = maxDepth, .maxBytes = maxBytes});
    if (!value) return std::nullopt;
    return fromValue(std::move(*value));
}

std::optional<PageMessage> PageMessage::fromValue(json::Value value) {
    json::Object* object = value.asObject();
    if (!object) return std::nullopt;
    const json::Value* type = object->find("type");
    const std::string* name = type ? type->asString() : nullptr;
    if (!name) return std::nullopt;
    PageMessage message;
    // Copied before the object is moved on the next line, because name points into that object.
    message.type = *name;
    message.body = std::move(*object);
    return message;
}

std::optional<std::string> PageMessage::text(std::string_view key) const {
    const json::Value* v = field(key);
    const std::string* s = v ? v->asString() : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

std::optional<std::int64_t> PageMessage::wholeNumber(std::string_view key) const {
    const json::Value* v = field(key);
    if (!v) return std::nullopt;
    // A boolean counts as a number here, true as 1 and false as 0; number() refuses it.
    if (auto b = v->asBool()) return *b ? 1 : 0;
    if (const std::int64_t* i = v->rawInt()) return *i;
    // Stops an integer too large for int64_t before the double branch could treat it as a rounded
    // value.
    if (v->isIntegerPastInt64()) return std::nullopt;
    if (const double* d = v->rawDouble()) {
        if (!std::isfinite(*d)) return std::nullopt;
        // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
        const double whole = std::trunc(*d);
        // -2^63 is exact as a double; 2^63 is the first value past the range.
        constexpr double limit = 9223372036854775808.0;
        // The bounds differ because -2^63 fits and 2^63 does not; casting a double outside the
        // range is undefined behaviour.
        if (whole < -limit || whole >= limit) return std::nullopt;
        return static_cast<std::int64_t>(whole);
    }
    return std::nullopt;
}

std::optional<double> PageMessage::number(std::string_view key) const {
    const json::Value* v = field(key);
    if (!v || v->isBool()) return std::nullopt;
    return v->asNumber();
}

std::optional<bool> PageMessage::flag(std::string_view key) const {
    const json::Value* v = field(key);
    if (!v) return std::nullopt;
    if (auto b = v->asBool()) return b;
    if (const std::int64_t* i = v->rawInt()) {
        if (*i == 1) return true;
        if (*i == 0) return false;
        // Only 1 and 0 stand for a flag; 2 is neither true nor false.
        return std::nullopt;
    }
    if (const double* d = v->rawDouble()) {
        if (*d == 1.0) return true;
        if (*d == 0.0) return false;
    }
    return std::nullopt;
}

void PageMessage::logBadMessage(std::string_view kind, std::string_view error) {
    // The text is formatted inside the lambda, so that work is done only if Diag::log calls it.
    Diag::log([&] { return fmt::format("bridge: BAD MESSAGE {}: {}", kind, error); });
}

}  // namespace kestrilo
