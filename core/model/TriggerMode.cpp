/*
 * Maps the two trigger modes to their texts and back, and reads one from JSON through that same
 * lookup.
 */
#include "core/model/TriggerMode.h"

#include "core/text/Text.h"

namespace kestrilo {

std::string_view rawValue(TriggerMode mode) { return mode == TriggerMode::keys ? "keys" : "mouse"; }

std::optional<TriggerMode> triggerMode(std::string_view raw) {
    if (raw == "keys") return TriggerMode::keys;
    if (raw == "mouse") return TriggerMode::mouse;
    return std::nullopt;
}

json::Result<TriggerMode> decodeTriggerMode(const json::Value& v) {
    const std::string* s = v.asString();
    if (!s) return json::fail("a trigger mode must be a string");
    // Lower-casing here lets "Keys" pass, which triggerMode alone would refuse.
    if (auto mode = triggerMode(text::lowercased(*s))) return *mode;
    return json::fail("unknown trigger mode");
}

}  // namespace kestrilo
