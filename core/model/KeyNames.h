#pragma once
// The fixed name tables of key combinations. Built once on first use and
// never changed, so any thread may read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/model/KeyCombo.h"

namespace kestrilo::KeyNames {

// Lower-case modifier name to flag (9 entries).
const std::unordered_map<std::string, EventFlags>& modifiers();
// Lower-case key name to key (100 entries); codes are macOS virtual key codes.
const std::unordered_map<std::string, KeyCombo::Key>& keys();
// Codes posted with the secondary-function flag: F1-F20, the navigation block and the arrows.
const std::unordered_set<std::uint16_t>& functionKeys();
// Codes posted with the numeric-pad flag: the four arrows.
const std::unordered_set<std::uint16_t>& arrowKeys();

// Blanks around the name trimmed, letter case ignored.
std::optional<KeyCombo::Key> key(std::string_view name);
// The flag of a modifier name (trimmed, any case), or nothing.
std::optional<EventFlags> modifier(std::string_view name);

}  // namespace kestrilo::KeyNames
