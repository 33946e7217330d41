/*
 * Holds the name and code tables behind key combinations and looks names up in them. The constant
 * arrays keep names in readable case, and the first call to keys() folds them into one lower-case
 * map. Lookups trim and lower-case the name they are given, so both maps must hold lower-case
 * names only. Modifiers and keys are separate maps, and two further sets say which codes need
 * extra event flags.
 */
#include "core/model/KeyNames.h"

#include <array>
#include <utility>

#include "core/text/Text.h"

namespace kestrilo::KeyNames {

// Several names share a flag, so a flag cannot be turned back into the name that was typed. Names
// are entered here directly in lower case, since nothing converts them.
const std::unordered_map<std::string, EventFlags>& modifiers() {
    static const std::unordered_map<std::string, EventFlags> table = {
        {"ctrl", event_flags::control}, {"control", event_flags::control}, {"shift", event_flags::shift},
        {"alt", event_flags::option},   {"option", event_flags::option},   {"opt", event_flags::option},
        {"win", event_flags::command},  {"cmd", event_flags::command},     {"command", event_flags::command},
    };
    return table;
}

namespace {

using Code = std::pair<std::string_view, std::uint16_t>;

// The codes follow no alphabetical order and cannot be computed from the letter. The array size
// must match the rows: with too few rows it still compiles, and the rest become empty names with
// code 0, which is the code of A.
constexpr std::array<Code, 26> kLetters = {{
    {"A", 0},  {"B", 11}, {"C", 8},  {"D", 2},  {"E", 14}, {"F", 3},  {"G", 5},  {"H", 4},  {"I", 34},
    {"J", 38}, {"K", 40}, {"L", 37}, {"M", 46}, {"N", 45}, {"O", 31}, {"P", 35}, {"Q", 12}, {"R", 15},
    {"S", 1},  {"T", 17}, {"U", 32}, {"V", 9},  {"W", 13}, {"X", 7},  {"Y", 16}, {"Z", 6},
}};

constexpr std::array<Code, 10> kDigits = {{
    {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25},
}};

constexpr std::array<Code, 20> kFunctionKeys = {{
    {"F1", 122},  {"F2", 120},  {"F3", 99},   {"F4", 118},  {"F5", 96},   {"F6", 97},   {"F7", 98},
    {"F8", 100},  {"F9", 101},  {"F10", 109}, {"F11", 103}, {"F12", 111}, {"F13", 105}, {"F14", 107},
    {"F15", 113}, {"F16", 106}, {"F17", 64},  {"F18", 79},  {"F19", 80},  {"F20", 90},
}};

// Some names are aliases, such as Enter and Return. PrintScreen, ScrollLock and Pause share the
// codes of F13, F14 and F15, so combinations made from either name compare equal.
constexpr std::array<Code, 31> kNamedKeys = {{
    {"Tab", 48},        {"Enter", 36},       {"Return", 36},      {"Esc", 53},         {"Escape", 53},
    {"Space", 49},      {"Backspace", 51},   {"Delete", 117},     {"Insert", 114},     {"Home", 115},
    {"End", 119},       {"PageUp", 116},     {"PageDown", 121},   {"Left", 123},       {"Up", 126},
    {"Right", 124},     {"Down", 125},       {"PrintScreen", 105}, {"ScrollLock", 107}, {"Pause", 113},
    {"Minus", 27},      {"Equals", 24},      {"Comma", 43},       {"Period", 47},      {"Slash", 44},
    {"Semicolon", 41},  {"Quote", 39},       {"BracketLeft", 33}, {"BracketRight", 30}, {"Backslash", 42},
    {"Backquote", 50},
}};

constexpr std::array<std::pair<std::string_view, MediaKey>, 13> kMediaKeys = {{
    {"PlayPause", MediaKey::play},         {"MediaPlayPause", MediaKey::play},
    {"NextTrack", MediaKey::next},         {"MediaNext", MediaKey::next},
    {"MediaNextTrack", MediaKey::next},    {"PrevTrack", MediaKey::previous},
    {"MediaPrev", MediaKey::previous},     {"MediaPrevTrack", MediaKey::previous},
    {"MediaPrevious", MediaKey::previous}, {"VolumeUp", MediaKey::soundUp},
    {"VolumeDown", MediaKey::soundDown},   {"VolumeMute", MediaKey::mute},
    {"Mute", MediaKey::mute},
}};

}  // namespace

const std::unordered_map<std::string, KeyCombo::Key>& keys() {
    static const std::unordered_map<std::string, KeyCombo::Key> table = [] {
        std::unordered_map<std::string, KeyCombo::Key> t;
        const auto addCodes = [&](const auto& codes) {
            // On a repeated name the later entry would replace the earlier one without notice, so
            // names must stay distinct across all five arrays, ignoring case.
            for (const auto& [name, code] : codes) t.insert_or_assign(text::lowercased(name), KeyCombo::Key::code(code));
        };
        addCodes(kLetters);
        addCodes(kDigits);
        addCodes(kFunctionKeys);
        addCodes(kNamedKeys);
        for (const auto& [name, media] : kMediaKeys) t.insert_or_assign(text::lowercased(name), KeyCombo::Key::media(media));
        return t;
    }();
    return table;
}

// These codes are listed by hand and not taken from the arrays above. A function or navigation key
// added there must be added here as well, or its events go out without the flag.
const std::unordered_set<std::uint16_t>& functionKeys() {
    static const std::unordered_set<std::uint16_t> set = {
        122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113,
        106, 64, 79, 80, 90, 114, 115, 119, 116, 121, 117, 123, 124, 126, 125,
    };
    return set;
}

const std::unordered_set<std::uint16_t>& arrowKeys() {
    // Each of these is also in functionKeys(), so an arrow carries both flags.
    static const std::unordered_set<std::uint16_t> set = {123, 124, 126, 125};
    return set;
}

std::optional<KeyCombo::Key> key(std::string_view name) {
    const auto& table = keys();
    auto it = table.find(text::lowercased(text::trimmed(name, text::Whitespace::Blanks)));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// KeyCombo::parse asks here before it tries key(), so a name present in both maps would count as a
// modifier and could never be the key.
std::optional<EventFlags> modifier(std::string_view name) {
    const auto& table = modifiers();
    auto it = table.find(text::lowercased(text::trimmed(name, text::Whitespace::Blanks)));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace kestrilo::KeyNames
