#pragma once
// The kind of a configured gesture action.

#include <optional>
#include <string_view>

#include "core/json/Value.h"

namespace kestrilo {

enum class ActionType { none, keys, mouse, run };

std::string_view rawValue(ActionType type);
// Exactly one of the four lower-case texts, or nothing.
std::optional<ActionType> actionType(std::string_view raw);
// The JSON form: a string, lower-cased before matching; an unknown text is
// `none`. A value that is not a string is an error.
json::Result<ActionType> decodeActionType(const json::Value& v);

}  // namespace kestrilo
