#pragma once

// For the simulated desktop's parts inside platform/ only (nlohmann::json).

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Error.h"
#include "platform/InputEvent.h"

namespace kestrilo::platform {

// The JSON form of input events on the control socket:
//   {"type": 25 or "otherMouseDown", "location": [x, y], "flags": n,
//    "fields": {"3": 3, "42": 1262698545},
//    "systemDefined": {"subtype": 8, "data1": n, "data2": n, "windowNumber": n}}
// Every key but "type" is optional when read.
namespace SimEventJson {

nlohmann::json write(const InputEvent& event);
std::expected<InputEvent, Error> read(const nlohmann::json& json);

// The type's name ("otherMouseDown"), or its number as text when it has none.
std::string typeName(InputEventType type);

}  // namespace SimEventJson

}  // namespace kestrilo::platform
