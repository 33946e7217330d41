#pragma once
// A value of a system property or preference, as the HID event system and
// the preferences domains hold them: an integer, a floating-point number, a
// truth value or a text. Readers that want a number accept either kind.

#include <cstdint>
#include <string>
#include <variant>

namespace kestrilo::platform {

using PropertyValue = std::variant<std::int64_t, double, bool, std::string>;

}  // namespace kestrilo::platform
