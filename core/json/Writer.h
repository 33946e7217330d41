#pragma once
// Writes a json::Value as JSON text. Object members come in their stored order;
// slashes are not escaped; invalid UTF-8 in a string becomes U+FFFD; numbers
// are exact (integers as integers, doubles in their shortest round-trip form,
// a whole double below 2^53 without fraction). A NaN or infinite number cannot
// be written: the result is an error, never "null".

#include <string>

#include "core/json/Value.h"

namespace kestrilo::json {

enum class Layout {
    Pretty,   // files: two-space indent, one member per line
    Compact,  // the page bridge and the session file
};

[[nodiscard]] Result<std::string> write(const Value& value, Layout layout = Layout::Pretty);

// Appends `text` as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace kestrilo::json
