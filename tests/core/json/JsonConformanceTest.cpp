// What our reader accepts and how our writer prints it, as one table per side.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/Parser.h"
#include "core/json/Writer.h"

namespace kestrilo::json {
namespace {

// On failure the writer's message goes into the returned text, so a mismatch in a table row shows
// why the write failed.
std::string compact(const Value& v) {
    auto text = write(v, Layout::Compact);
    return text ? *text : "<error: " + text.error().message + ">";
}

// One reader row. For text that must be rejected, rewritten is left empty and is not looked at.
struct ReadCase {
    const char* name;
    std::string text;
    bool parses;
    std::string rewritten;  // compact form of what was read, when it parses
};

class JsonRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRead, ParsesAndRewrites) {
    const ReadCase& c = GetParam();
    auto v = parse(c.text);
    // Ends the test on a mismatch, so *v below is read only after a successful parse. The failure
    // message shows what was read, or else the parser's error.
    ASSERT_EQ(v.has_value(), c.parses) << (v ? compact(*v) : v.error().message);
    if (c.parses) {
        EXPECT_EQ(compact(*v), c.rewritten);
    }
}

// Gives depth arrays inside one another, the innermost empty: nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Rewriting shows which number form the reader chose. 9007199254740993 has no exact double, so
// getting it back proves that it was held as an integer. -9223372036854776832 lies exactly halfway
// between two doubles and goes to the even one, -2^63; one lower goes to the next. A repeated key
// keeps its first position but takes the last value. The NUL row gives its length, since a plain
// literal would end at the NUL. Names become test name suffixes, so they must be unique and use
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Conformance, JsonRead,
    ::testing::Values(
        ReadCase{"int64_max", "9223372036854775807", true, "9223372036854775807"},
        ReadCase{"int64_min", "-9223372036854775808", true, "-9223372036854775808"},
        // Past int64 the value becomes a double (and no integer reader takes it).
        ReadCase{"past_int64_max", "9223372036854775808", true, "9.223372036854776e+18"},
        // Below int64 as well: the nearest double, which is -2^63 itself.
        ReadCase{"past_int64_min", "-9223372036854775809", true, "-9.223372036854776e+18"},
        ReadCase{"int64_min_minus_1024", "-9223372036854776832", true, "-9.223372036854776e+18"},
        ReadCase{"int64_min_minus_1025", "-9223372036854776833", true, "-9.223372036854778e+18"},
        ReadCase{"far_past_int64_min", "-1000000000000000000000000000000", true, "-1e+30"},
        ReadCase{"int64_min_as_a_fraction", "-9223372036854775808.0", true, "-9.223372036854776e+18"},
        ReadCase{"two_to_53_integer_stays_exact", "9007199254740993", true, "9007199254740993"},
        ReadCase{"two_to_53_fraction_form", "9007199254740992.0", true, "9.007199254740992e+15"},
        ReadCase{"below_two_to_53_fraction_written_whole", "9007199254740991.0", true, "9007199254740991"},
        ReadCase{"negative_zero_fraction", "-0.0", true, "0"},
        ReadCase{"fraction", "2.5", true, "2.5"},
        ReadCase{"shortest_round_trip", "0.1", true, "0.1"},
        ReadCase{"exponent", "1e3", true, "1000"},
        ReadCase{"overflowing_number", "1e400", false, ""},
        ReadCase{"lone_high_surrogate", R"("\ud800")", false, ""},
        ReadCase{"lone_low_surrogate", R"("\udc00x")", false, ""},
        ReadCase{"surrogate_pair", R"("\ud83d\ude00")", true, "\"\xF0\x9F\x98\x80\""},
        ReadCase{"escaped_slash_read_plainly", R"("a\/b")", true, R"("a/b")"},
        ReadCase{"invalid_utf8_rejected", "\"\xC3\x28\"", false, ""},
        ReadCase{"overlong_utf8_rejected", "\"\xC0\xAF\"", false, ""},
        ReadCase{"control_character_escaped", R"("a\u0001b\n")", true, R"("a\u0001b\n")"},
        ReadCase{"duplicate_keys_last_wins", R"({"a":1,"b":2,"a":3})", true, R"({"a":3,"b":2})"},
        ReadCase{"member_order_kept", R"({"z":1,"a":2})", true, R"({"z":1,"a":2})"},
        ReadCase{"booleans_are_not_numbers", "[true,false,null]", true, "[true,false,null]"},
        ReadCase{"depth_512_accepted", nested(512), true, nested(512)},
        ReadCase{"depth_513_rejected", nested(513), false, ""},
        ReadCase{"trailing_garbage", "{} x", false, ""},
        ReadCase{"nul_byte_after_the_value", std::string("{}\0x", 4), false, ""},
        ReadCase{"trailing_comma", "[1,]", false, ""},
        ReadCase{"empty_text", "", false, ""},
        ReadCase{"leading_zero", "01", false, ""},
        ReadCase{"nan_literal", "NaN", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRead, SizeLimitIsAnError) {
    // The text is 9 bytes long against a limit of 4, so it is refused although it is valid JSON.
    auto v = parse("[1, 2, 3]", ParseLimits{.maxDepth = 512, .maxBytes = 4});
    ASSERT_FALSE(v);
    // Only the word "limit" is pinned, which leaves the rest of the message free to change.
    EXPECT_NE(v.error().message.find("limit"), std::string::npos);
}

TEST(JsonRead, ErrorsCarryTheParsersMessage) {
    // The value after the colon is missing; the test asks for some message, not for its wording.
    auto v = parse(R"({"a": })");
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().message.empty());
}

TEST(JsonRead, ManyDuplicateKeysStayLastWins) {
    std::string text = "{";
    // Spreads 100 members over 40 names. k0 is written at 0, 40 and 80, and k39 at 39 and 79, so
    // the last values are 80 and 79.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
    text += "\"end\":0}";
    auto v = parse(text);
    ASSERT_TRUE(v);
    // 40 distinct names plus "end": repeats must not leave extra members behind.
    EXPECT_EQ(v->asObject()->size(), 41u);
    EXPECT_EQ(v->find("k0")->asInt64(), 80);
    EXPECT_EQ(v->find("k39")->asInt64(), 79);
}

// One writer row. The value is built directly rather than parsed, so it can hold strings the
// reader would refuse.
struct WriteCase {
    const char* name;
    Value value;
    std::string compact;
};

class JsonWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JsonWrite, Compact) { EXPECT_EQ(compact(GetParam().value), GetParam().compact); }

// The writer replaces malformed UTF-8 where the reader rejects it: the stray FF becomes one
// U+FFFD, and the cut sequence E2 82 becomes two, one for each byte. Some literals are split in
// two because a hex escape would otherwise swallow a following "b" as another digit. The int64
// minimum is spelled as a subtraction because its magnitude does not fit a signed 64-bit literal.
INSTANTIATE_TEST_SUITE_P(
    Conformance, JsonWrite,
    ::testing::Values(
        WriteCase{"slash_not_escaped", Value("a/b"), R"("a/b")"},
        WriteCase{"quote_and_backslash", Value("\"\\"), R"("\"\\")"},
        WriteCase{"tab_and_bell", Value("\t\x07"), R"("\t\u0007")"},
        WriteCase{"invalid_utf8_replaced", Value(std::string("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\""},
        WriteCase{"truncated_sequence_replaced", Value(std::string("\xE2\x82")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        WriteCase{"non_ascii_kept", Value("\xC3\xA9"), "\"\xC3\xA9\""},
        WriteCase{"whole_double", Value(4.0), "4"},
        WriteCase{"negative_zero", Value(-0.0), "0"},
        WriteCase{"large_double", Value(1e300), "1e+300"},
        WriteCase{"int64_min", Value(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
        WriteCase{"empty_containers", Value(Array{Value(Object()), Value(Array())}), "[{},[]]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrite, NonFiniteNumbersAreAnErrorNeverNull) {
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        // The bad number follows a good one inside an array, so an error met partway must still
        // fail the whole write.
        Array inside{Value(1), Value(bad)};
        auto text = write(Value(std::move(inside)));
        // The streamed part is evaluated only if the expectation fails, which is when text does
        // hold a value to show.
        EXPECT_FALSE(text) << *text;
    }
}

TEST(JsonWrite, PrettyLayout) {
    Object inner;
    inner.append("x", Value(1));
    Object o;
    o.append("a", Value(Array{Value(true), Value()}));
    o.append("b", Value(std::move(inner)));
    o.append("c", Value(Object()));
    // Members come out in the order they were appended, indented by two spaces a level. An empty
    // object stays on one line as {}, and no newline follows the last brace.
    EXPECT_EQ(*write(Value(std::move(o)), Layout::Pretty),
              "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": {\n    \"x\": 1\n  },\n  \"c\": {}\n}");
}

TEST(JsonValueTree, IntegerReaderBoundaries) {
    struct Case {
        Value value;
        std::optional<std::int64_t> expected;
    };
    // A double counts as an integer if it is whole and within int64, so 1200.0 passes and 1200.5
    // does not. -2^63 is in range and 2^63 is not. An integer literal outside the range is refused
    // even when its nearest double would be inside: -9223372036854775809 rounds to -2^63 but gives
    // nullopt, while -9223372036854775808.0 is accepted.
    const Case cases[] = {
        {Value(1200), 1200},
        {Value(1200.0), 1200},
        {Value(1200.5), std::nullopt},
        {Value(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {Value(9223372036854775808.0), std::nullopt},  // 2^63: just past the range
        {Value(9223372036854774784.0), 9223372036854774784LL},  // the largest double below 2^63
        // As read from text: an integer literal is judged by what it says, not by its nearest double.
        {*parse("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
        {*parse("-9223372036854775808.0"), std::numeric_limits<std::int64_t>::min()},
        {*parse("-9223372036854775809"), std::nullopt},
        {*parse("-9223372036854776832"), std::nullopt},
        {parse("[-9223372036854775809]")->asArray()->front(), std::nullopt},
        {*parse("-1000000000000000000000000000000"), std::nullopt},
        {*parse("18446744073709551616"), std::nullopt},  // 2^64, past the unsigned range as well
        {Value(INFINITY), std::nullopt},
        {Value("12"), std::nullopt},
        {Value(true), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.asInt64(), c.expected) << compact(c.value);
}

TEST(JsonValueTree, EqualityIgnoresMemberOrderAndNumberForm) {
    // Integer and double forms of one number are equal, also inside arrays, so equality does not
    // tell how a number was written.
    EXPECT_EQ(*parse(R"({"a":1,"b":[2.0]})"), *parse(R"({"b":[2],"a":1.0})"));
    EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":true})"));
    // A null member still counts as a member; leaving it out makes a different object.
    EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":null})"));
    // Order is ignored for object members but not for array elements.
    EXPECT_NE(*parse("[1,2]"), *parse("[2,1]"));
}

}  // namespace
}  // namespace kestrilo::json
