/*
 * Converts between ActionType and its text through one table, used by index in one direction and
 * by search in the other.
 */
#include "core/model/ActionType.h"

#include <array>

#include "core/text/Text.h"

namespace kestrilo {

namespace {
// Indexed by the enum's numeric value, so the order and count must match ActionType.
constexpr std::array<std::string_view, 4> kTexts = {"none", "keys", "mouse", "run"};
}

std::string_view rawValue(ActionType type) { return kTexts[static_cast<std::size_t>(type)]; }

std::optional<ActionType> actionType(std::string_view raw) {
    for (std::size_t i = 0; i < kTexts.size(); ++i)
        if (kTexts[i] == raw) return static_cast<ActionType>(i);
    return std::nullopt;
}

json::Result<ActionType> decodeActionType(const json::Value& v) {
    const std::string* s = v.asString();
    if (!s) return json::fail("an action type must be a string");
    // Lower-casing happens only here; actionType itself is case-sensitive.
    return actionType(text::lowercased(*s)).value_or(ActionType::none);
}

}  // namespace kestrilo
