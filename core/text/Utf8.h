#pragma once
// Decoding UTF-8 one code point at a time. An invalid or truncated sequence,
// an overlong form, a surrogate or a value past U+10FFFF yields U+FFFD for its
// first byte, and decoding carries on with the next byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrilo::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct DecodedCodePoint {
    char32_t value;
    std::size_t length;  // bytes consumed, at least 1
};

DecodedCodePoint decodeCodePoint(std::string_view text, std::size_t at);

// Calls f(codePoint, bytes) for each code point; `bytes` is the source slice.
template <class F>
void forEachCodePoint(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, length] = decodeCodePoint(text, i);
        f(cp, text.substr(i, length));
        i += length;
    }
}

void appendUtf8(std::string& out, char32_t cp);
[[nodiscard]] bool isValidUtf8(std::string_view text);
[[nodiscard]] bool isAscii(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string sanitizedUtf8(std::string_view text);

}  // namespace kestrilo::text
