#pragma once
// The text of an nlohmann tree, for every place that writes one (the control
// socket's answers, the registry's entries, the simulated desktop's files,
// kestrilo-simctl's requests). Names that come from outside the program (file
// and folder names, /proc, other programs' windows, command lines) need not
// be UTF-8; such a byte is written as U+FFFD instead of ending the program
// with nlohmann's type_error.316.

#include <nlohmann/json.hpp>
#include <string>

namespace kestrilo::platform::JsonText {

// Compact with `indent` -1, else one member a line, indented by `indent` blanks.
[[nodiscard]] inline std::string of(const nlohmann::json& value, int indent = -1) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrilo::platform::JsonText
