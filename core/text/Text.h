#pragma once
// The string operations the rest of the program relies on, with Unicode
// semantics: lower-casing by full case mapping, the two white-space sets,
// trimming, splitting and comparisons. Use these, never ad-hoc tolower.
// Invalid UTF-8 is read as U+FFFD.

#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::text {

enum class Whitespace {
    Blanks,              // tab and the space separators (Unicode Zs); no line ends
    WhitespaceAndLineEnds,  // Blanks plus LF, VT, FF, CR, U+0085, U+2028, U+2029
};

[[nodiscard]] bool isBlank(char32_t cp);
[[nodiscard]] bool isWhitespaceOrLineEnd(char32_t cp);
[[nodiscard]] bool isIn(char32_t cp, Whitespace set);

// Full Unicode lower-casing, no locale ("İ" becomes "i̇", "ẞ" becomes "ß").
[[nodiscard]] std::string lowercased(std::string_view text);

// The text without the members of `set` at both ends.
[[nodiscard]] std::string_view trimmed(std::string_view text, Whitespace set = Whitespace::Blanks);

enum class EmptyPieces { Keep, Drop };
// Splits at every occurrence of any of the bytes in `separators` (ASCII only).
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, std::string_view separators,
                                                  EmptyPieces empty = EmptyPieces::Keep);

[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Unicode canonical equivalence: "é" precomposed equals "e" + combining acute.
// Plain ASCII compares byte for byte.
[[nodiscard]] bool canonicallyEqual(std::string_view a, std::string_view b);
// Normalization form C of the text.
[[nodiscard]] std::string nfc(std::string_view text);

// The longest start of `text` made of whole user-perceived characters
// (extended grapheme clusters) that takes at most `maxUtf16Units` UTF-16 code
// units: a character that would cross the limit, and all after it, is left
// out, so that no character is ever split.
[[nodiscard]] std::string_view prefixOfWholeCharacters(std::string_view text, std::size_t maxUtf16Units);

// Removes the last `count` code points of `text`.
[[nodiscard]] std::string_view droppingLastCodePoints(std::string_view text, std::size_t count);

}  // namespace kestrilo::text
