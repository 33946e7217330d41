#pragma once
// The host-to-page direction of the settings bridge: every message is one
// compact JSON object (slashes not escaped), delivered as one call of the
// page's receive function. The call is guarded, so that a message arriving
// before the page has defined the function is a harmless no-op.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/Value.h"

namespace kestrilo::BridgeScript {

inline constexpr std::string_view receivePrefix = "window.kestriloReceive && window.kestriloReceive(";
inline constexpr std::string_view receiveSuffix = ")";

// The compact JSON text of a message; nothing when it cannot be written (a
// number that is not finite).
[[nodiscard]] std::optional<std::string> encode(const json::Value& message);

// The script that hands `json` to the page.
[[nodiscard]] std::string receiveCall(std::string_view json);

// The JSON text inside a script of exactly the receive-call form; nothing for
// any other script, so that nothing but messages ever reaches the page.
[[nodiscard]] std::optional<std::string_view> payload(std::string_view script);

}  // namespace kestrilo::BridgeScript
