/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time. Both
 * directions gather a group in the low 24 bits of one integer and cut it up again, and the
 * decoding table is built at compile time from the same alphabet that encoding indexes.
 */
#include "core/update/Base64.h"

#include <array>
#include <cstdint>

namespace kestrilo::Base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> table{};
    // -1 marks a byte outside the alphabet, "=" included, so the element type has to be signed.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes 4D 61 6E form 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[n >> 18 & 63];
        text += alphabet[n >> 12 & 63];
        text += alphabet[n >> 6 & 63];
        text += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: a lone 4D gives 19 and 16, then two pads, "TQ==".
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        text += alphabet[n >> 18 & 63];
        text += alphabet[n >> 12 & 63];
        text += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        // Only the last group may be padded, by at most two. Elsewhere "=" reaches the table and
        // is refused, and so is "====", whose first two characters are still looked up.
        if (last) {
            if (text[i + 3] == '=') ++padding;
            if (padding == 1 && text[i + 2] == '=') ++padding;
        }
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            if (j >= 4 - padding) {
                // A pad shifts in six zero bits, so the bytes sit at the same places as in a full
                // group.
                n <<= 6;
                continue;
            }
            const auto v = values[static_cast<unsigned char>(text[i + j])];
            if (v < 0) return std::nullopt;  // outside the alphabet, or "=" inside the text
            n = n << 6 | static_cast<std::uint32_t>(v);
        }
        bytes += static_cast<char>(n >> 16 & 0xff);
        if (padding < 2) bytes += static_cast<char>(n >> 8 & 0xff);
        if (padding < 1) bytes += static_cast<char>(n & 0xff);
    }
    return bytes;
}

}  // namespace kestrilo::Base64
