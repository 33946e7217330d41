/*
 * Classifies code points and trims, splits, lower-cases, normalizes, compares and shortens UTF-8
 * text. Case mapping and normalization skip ICU for plain ASCII; other text goes through UTF-16
 * and back. Functions that return a view point into the caller's bytes, which must outlive the
 * result, while lower-casing and normalizing return new strings.
 */
#include "core/text/Text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "core/text/Utf8.h"

namespace kestrilo::text {

bool isBlank(char32_t cp) {
    // Tab is a control character, not a space separator, so it has to be named. U+00A0 counts as
    // blank through its category; U+200B does not.
    if (cp == '\t' || cp == ' ') return true;
    if (cp < 0x80) return false;
    return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrLineEnd(char32_t cp) {
    switch (cp) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029: return true;
        default: return isBlank(cp);
    }
}

bool isIn(char32_t cp, Whitespace set) {
    return set == Whitespace::Blanks ? isBlank(cp) : isWhitespaceOrLineEnd(cp);
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even on
    // a Turkish system. The byte length may change, so offsets into the input don't carry over.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string_view trimmed(std::string_view text, Whitespace set) {
    // A begin equal to the size means that nothing to keep was found yet. For " a b " begin stops
    // at 1 and end moves to 2, then 4, which leaves "a b".
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, length] = decodeCodePoint(text, i);
        if (!isIn(cp, set)) {
            if (begin == text.size()) begin = i;
            end = i + length;
        }
        i += length;
    }
    if (begin == text.size()) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators, EmptyPieces empty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The extra turn at the end closes the last piece. "a,,b" gives "a", "", "b", or "a", "b" with
    // Drop; an empty text gives one empty piece with Keep and none with Drop.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            std::string_view piece = text.substr(start, i - start);
            if (empty == EmptyPieces::Keep || !piece.empty()) pieces.push_back(piece);
            start = i + 1;
        }
    }
    return pieces;
}

// This compares lower-case forms, not case folds, so "ß" and "SS" differ.
bool equalsIgnoringCase(std::string_view a, std::string_view b) { return lowercased(a) == lowercased(b); }

std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (U_FAILURE(status)) return sanitizedUtf8(text);
    icu::UnicodeString normalized = normalizer->normalize(u, status);
    if (U_FAILURE(status)) return sanitizedUtf8(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both sides must be ASCII to decide here: the Kelvin sign U+212A normalizes to a plain "K".
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

std::string_view prefixOfWholeCharacters(std::string_view text, std::size_t maxUtf16Units) {
    // Built code point by code point, so that invalid bytes count exactly as
    // the walk back to bytes below counts them (U+FFFD, one unit each).
    icu::UnicodeString u;
    forEachCodePoint(text, [&](char32_t cp, std::string_view) { u.append(static_cast<UChar32>(cp)); });
    if (static_cast<std::size_t>(u.length()) <= maxUtf16Units) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) return text.substr(0, 0);
    characters->setText(u);
    // The last boundary within the limit, in UTF-16 units.
    std::int32_t cut = 0;
    // With "a😀b" the boundaries are 1, 3 and 4. A limit of 2 cuts at 1 and keeps "a"; a limit of 3
    // keeps the emoji too, which the walk below turns into 5 bytes.
    for (std::int32_t next = characters->next(); next != icu::BreakIterator::DONE; next = characters->next()) {
        if (static_cast<std::size_t>(next) > maxUtf16Units) break;
        cut = next;
    }
    // Back to bytes.
    std::size_t byte = 0;
    std::int32_t units = 0;
    while (units < cut && byte < text.size()) {
        auto [cp, length] = decodeCodePoint(text, byte);
        units += cp > 0xFFFF ? 2 : 1;
        byte += length;
    }
    return text.substr(0, byte);
}

std::string_view droppingLastCodePoints(std::string_view text, std::size_t count) {
    std::size_t end = text.size();
    while (count > 0 && end > 0) {
        // Steps back over continuation bytes to the lead byte: "aé" goes from 3 past 2 to 1. A
        // count beyond the text's length leaves it empty.
        --end;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        --count;
    }
    return text.substr(0, end);
}

}  // namespace kestrilo::text
