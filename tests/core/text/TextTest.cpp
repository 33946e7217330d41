/*
 * Holds the UTF-8 text helpers to exact bytes: case mapping, trimming, splitting, comparison and
 * the repair of malformed input. The tests share no state, and non-ASCII text is mostly written as
 * hex escapes, so an expectation can be read byte by byte.
 */
#include "core/text/Text.h"

#include <gtest/gtest.h>

#include "core/text/Utf8.h"

namespace kestrilo::text {
namespace {

TEST(Text, LowercasedUsesFullCaseMapping) {
    // A literal is broken after an escape when the next letter is a hex digit; unbroken, the C of
    // COLE would be read as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"MX Master", "mx master"},
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},     // É
        {"\xC4\xB0", "i\xCC\x87"},                  // İ becomes i + combining dot
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lowercased(in), out) << in;
}

TEST(Text, TrimmingSets) {
    // U+00A0 no-break space and U+3000 ideographic space are blanks; line ends are not.
    EXPECT_EQ(trimmed(" \t\xC2\xA0x y\xE3\x80\x80 "), "x y");
    EXPECT_EQ(trimmed("\nx\n"), "\nx\n");
    EXPECT_EQ(trimmed("\r\n\x0B x \xE2\x80\xA8\xC2\x85", Whitespace::WhitespaceAndLineEnds), "x");
    EXPECT_EQ(trimmed("   "), "");
    EXPECT_EQ(trimmed(""), "");
    // An invalid byte is not white space.
    EXPECT_EQ(trimmed(" \xFF "), "\xFF");
}

TEST(Text, SplitKeepsOrDropsEmptyPieces) {
    using V = std::vector<std::string_view>;
    // Three separators give four pieces; by the same rule an empty text gives one empty piece.
    EXPECT_EQ(split("a++b+", "+"), (V{"a", "", "b", ""}));
    EXPECT_EQ(split("a++b+", "+", EmptyPieces::Drop), (V{"a", "b"}));
    // The second argument is a set of characters: either slash separates on its own.
    EXPECT_EQ(split("C:\\Games/x", "/\\", EmptyPieces::Drop), (V{"C:", "Games", "x"}));
    EXPECT_EQ(split("", "+"), (V{""}));
}

TEST(Text, Comparisons) {
    EXPECT_TRUE(equalsIgnoringCase("Mx MASTER", "mx master"));
    EXPECT_TRUE(canonicallyEqual("\xC3\xA9", "e\xCC\x81"));
    EXPECT_FALSE(canonicallyEqual("e", "\xC3\xA9"));
    // The count is in code points, so the two bytes of é go together.
    EXPECT_EQ(droppingLastCodePoints("ab\xC3\xA9", 1), "ab");
    EXPECT_EQ(droppingLastCodePoints("ab", 5), "");
}

TEST(Utf8, Sanitizing) {
    EXPECT_TRUE(isValidUtf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_EQ(sanitizedUtf8("a\xC0\xAF" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(sanitizedUtf8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrilo::text
