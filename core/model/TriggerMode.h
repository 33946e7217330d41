#pragma once

#include <optional>
#include <string_view>

#include "core/json/Value.h"

namespace kestrilo {

enum class TriggerMode { keys, mouse };

std::string_view rawValue(TriggerMode mode);
// The case whose text is exactly `raw` (case-sensitive), or nothing.
std::optional<TriggerMode> triggerMode(std::string_view raw);
// The JSON form: a string, lower-cased before matching; anything else is an error.
json::Result<TriggerMode> decodeTriggerMode(const json::Value& v);

}  // namespace kestrilo
