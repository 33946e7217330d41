#pragma once
// The argument text of a "run" action split into arguments, quote-aware:
// white space (tabs and line breaks included) separates arguments, a double
// quote switches quoting on and off and is never part of an argument, and
// there is no escape character, so `C:\x` keeps its backslash. Quoted and
// unquoted pieces that touch form one argument; "" alone is an empty
// argument; an unclosed quote runs to the end of the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::Arguments {

[[nodiscard]] std::vector<std::string> split(std::optional<std::string_view> text);

}  // namespace kestrilo::Arguments
