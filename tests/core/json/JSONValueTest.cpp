/*
 * Covers JSONValue, the tree between JSON text and typed records. Text is parsed and turned into a
 * tree, which can be compared, pruned of nulls, decoded into a record or written back; encoding
 * goes the other way, from a typed value to a tree. Numbers are held as doubles, which decides how
 * large integers read and print. Most cases run through the two helpers, tree and written.
 */
#include "core/json/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/model/DeviceSettings.h"

namespace kestrilo {
namespace {

// Pass valid JSON here: the failed expectation does not return, and the result is dereferenced
// after it.
JSONValue tree(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *JSONValue::fromJSON(*parsed);
}

// A write error becomes a marker that is not valid JSON, so it cannot match an expected text by
// accident.
std::string written(const JSONValue& v) {
    auto text = json::write(v.toJSON(), json::Layout::Compact);
    return text ? *text : "<error>";
}

TEST(JSONValue, NumbersAreWrittenAsIntegersBelowTwoTo53) {
    // Whole numbers print as plain digits while their magnitude is below 2^53. 9007199254740991 is
    // 2^53 - 1 and still does; one more switches to exponent form. Negative zero loses its sign.
    const std::pair<double, const char*> cases[] = {
        {2.0, "2"},
        {2.5, "2.5"},
        {-0.0, "0"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9.007199254740992e+15"},
        {-9007199254740991.0, "-9007199254740991"},
        {1e21, "1e+21"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(written(JSONValue(number)), text) << number;
}

// A number literal becomes its nearest double, also at and past the ends of
// the 64-bit range, and stays that double when written and without nulls.
TEST(JSONValue, ANumberIsTheNearestDoubleOfItsLiteral) {
    struct Row {
        const char* literal;
        double nearest;
        const char* written;
    };
    // Just below -2^63 neighbouring doubles are 2048 apart. -9223372036854776833 lies 1025 past
    // -2^63, beyond the midpoint at 1024, so it rounds to -9223372036854777856. At the top, 2^63 -
    // 1 has no double of its own and rounds up to 2^63.
    const Row rows[] = {
        {"-9223372036854775808", -9223372036854775808.0, "-9.223372036854776e+18"},
        {"-9223372036854775809", -9223372036854775808.0, "-9.223372036854776e+18"},
        {"-9223372036854775808.0", -9223372036854775808.0, "-9.223372036854776e+18"},
        {"-9223372036854776833", -9223372036854777856.0, "-9.223372036854778e+18"},
        {"9223372036854775807", 9223372036854775808.0, "9.223372036854776e+18"},
        {"9223372036854775808", 9223372036854775808.0, "9.223372036854776e+18"},
        {"-1000000000000000000000000000000", -1e30, "-1e+30"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.literal);
        const JSONValue read = tree(row.literal);
        ASSERT_TRUE(read.number());
        EXPECT_EQ(*read.number(), row.nearest);
        EXPECT_EQ(written(read), row.written);
        // Puts the literal beside a null member, so that pruning has something to drop while the
        // number has to come through unchanged.
        const JSONValue pruned = tree(std::string(R"({"n": )") + row.literal + R"(, "gone": null})").withoutNulls();
        ASSERT_TRUE(pruned.object());
        ASSERT_EQ(pruned.object()->size(), 1u);
        EXPECT_EQ(pruned.object()->at("n").number(), row.nearest);
        EXPECT_EQ(written(pruned), std::string(R"({"n":)") + row.written + "}");
    }
}

TEST(JSONValue, NonFiniteNumberFailsToWrite) {
    // The NaN sits inside an array, so the error has to travel out of the nested value and fail
    // the whole write.
    EXPECT_FALSE(json::write(JSONValue(JSONValue::Array{JSONValue(NAN)}).toJSON()));
}

TEST(JSONValue, EncodingNeverFails) {
    // Encoding replaces a NaN with null, whereas a tree that holds a NaN fails when written.
    EXPECT_TRUE(JSONValue::encoding(std::nan("")).isNull());
    EXPECT_EQ(JSONValue::encoding(std::vector<std::string>{"a", "b"}),
              JSONValue(JSONValue::Array{JSONValue("a"), JSONValue("b")}));
    DeviceSettings device;
    device.dpi = 1600;
    const JSONValue t = JSONValue::encoding(device);
    ASSERT_TRUE(t.object());
    EXPECT_EQ(t.object()->at("dpi"), JSONValue(1600.0));
    // A setting that was not set stays in the tree as a null member; it is not left out.
    EXPECT_TRUE(t.object()->at("smartShift").isNull());
}

TEST(JSONValue, DecodeReadsRecordsAndFailsOnMismatch) {
    auto device = tree(R"({"dpi": 1600, "invertScroll": true})").decode<DeviceSettings>();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->dpi, 1600);
    EXPECT_EQ(device->invertScroll, true);
    // A value of the wrong kind decodes to an empty result; text is not converted to a number, nor
    // an array read as a record.
    EXPECT_FALSE(tree(R"("text")").decode<double>());
    EXPECT_FALSE(tree("[1]").decode<DeviceSettings>());
    EXPECT_EQ(tree("[1, 2]").decode<std::vector<std::int64_t>>(), (std::vector<std::int64_t>{1, 2}));
}

TEST(JSONValue, WithoutNullsDropsObjectMembersOnly) {
    // A null array element stays, since removing it would shift the positions after it. Objects
    // inside arrays are still pruned, so {"c": null} becomes {}.
    EXPECT_EQ(tree(R"({"a": null, "b": [null, {"c": null}]})").withoutNulls(), tree(R"({"b": [null, {}]})"));
    // A null at the top has no enclosing object to be dropped from, so it stays null.
    EXPECT_TRUE(JSONValue().withoutNulls().isNull());
    EXPECT_EQ(tree(R"({"a": null})").withoutNulls(), tree("{}"));
}

TEST(JSONValue, Equality) {
    // Values of different kinds are unequal even where C++ would convert one to the other, as with
    // true and 1.
    EXPECT_NE(tree("true"), tree("1"));
    EXPECT_NE(tree(R"("1")"), tree("1"));
    EXPECT_EQ(tree("0"), tree("-0.0"));
    // NaN follows the usual floating-point rule and is unequal even to itself, so a tree that
    // contains one does not equal its copy.
    EXPECT_NE(JSONValue(NAN), JSONValue(NAN));
    // Canonically equivalent strings: precomposed and decomposed e-acute.
    EXPECT_EQ(JSONValue("caf\xC3\xA9"), JSONValue("cafe\xCC\x81"));
    EXPECT_NE(JSONValue("cafe"), JSONValue("caf\xC3\xA9"));
    // Member names are matched by the same canonical equivalence as string values.
    EXPECT_EQ(tree("{\"caf\xC3\xA9\": 1}"), tree("{\"cafe\xCC\x81\": 1}"));
    // An object read back may list its members in another order; it is still equal.
    const JSONValue original = tree(R"({"z": 1, "a": [true, null], "m": {"x": "y"}})");
    EXPECT_EQ(tree(written(original)), original);
}

TEST(JSONValue, AccessorsHoldOnlyTheirCase) {
    const JSONValue number = tree("1");
    // An accessor returns an empty optional when the value is of another kind, so a number gives
    // neither a boolean nor a string.
    EXPECT_EQ(number.number(), 1.0);
    EXPECT_FALSE(number.boolean());
    EXPECT_FALSE(number.string());
    EXPECT_EQ(tree("true").boolean(), true);
    EXPECT_FALSE(tree("true").number());
}

}  // namespace
}  // namespace kestrilo
