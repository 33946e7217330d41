/*
 * Converts between UTF-8 bytes and code points. Decoding is the core: validation, and the cleaning
 * pass through the header's template, step over the text by the length that each decode reports,
 * so that length must stay at least 1 or the loops would not end. Malformed input comes back as
 * U+FFFD with length 1, and both callers tell it from a genuine U+FFFD by looking at the source
 * bytes.
 */
#include "core/text/Utf8.h"

namespace kestrilo::text {

DecodedCodePoint decodeCodePoint(std::string_view text, std::size_t at) {
    // The cast keeps bytes from 0x80 up from turning into negative values. `at` must be below
    // text.size(), since the lead is read unchecked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length;
    char32_t cp;
    char32_t minimum;
    // 0xC0 and 0xC1 could only begin overlong forms of values below 0x80, and leads above 0xF4
    // would pass U+10FFFF, so both end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return {kReplacementCharacter, 1};
    }
    if (at + length > text.size()) return {kReplacementCharacter, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {kReplacementCharacter, 1};
        // Each step adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0, below the three-byte minimum 0x800, and is refused as overlong.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementCharacter, 1};
    return {cp, length};
}

void appendUtf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form, so the output stays valid for
    // whatever value is passed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, length] = decodeCodePoint(text, i);
        if (cp == kReplacementCharacter && text.substr(i, length) != kReplacementUtf8) return false;
        i += length;
    }
    return true;
}

std::string sanitizedUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    // Only a first guess: one bad byte grows to three.
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t cp, std::string_view bytes) {
        if (cp == kReplacementCharacter && bytes != kReplacementUtf8)
            out += kReplacementUtf8;
        else
            out += bytes;
    });
    return out;
}

}  // namespace kestrilo::text
