#pragma once
// Dotted version numbers and their order. A version is a list of pieces
// separated by "."; each piece is an optional sign and ASCII digits whose
// value fits a signed 64-bit integer and is not negative.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrilo::AppVersion {

// The numbers of a version text, or nothing when it is not one ("1..2",
// "1.a", "1.-1", "" are not).
[[nodiscard]] std::optional<std::vector<std::int64_t>> parts(std::string_view text);

// True when `candidate` is a greater version than `current`; a missing
// position counts as 0, so 1.2 and 1.2.0 are equal. Never true when either
// text is not a version.
[[nodiscard]] bool isNewer(std::string_view candidate, std::string_view current);

}  // namespace kestrilo::AppVersion
