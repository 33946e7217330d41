// Reading the settings page's messages: what counts as a message, and how
// each kind of field is read from whatever JSON the page sent.
#include "core/shell/PageMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "core/model/AppSettings.h"
#include "core/model/SmartShiftSettings.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

TEST(PageMessage, OnlyAnObjectWithATextTypeIsAMessage) {
    // The type must be a string, but it may be empty and its content is not judged. The last two
    // rows have a proper type and are refused for other reasons: one nests 80 arrays deep, the
    // other is longer than maxBytes.
    const std::pair<std::string, bool> cases[] = {
        {R"({"type":"ready"})", true},
        {R"({"type":"Ready","extra":[1,2]})", true},
        {R"({"type":""})", true},
        {R"({"type":1})", false},
        {R"({"type":null})", false},
        {R"({"kind":"ready"})", false},
        {R"(["ready"])", false},
        {R"("ready")", false},
        {"not json", false},
        {R"({"type":"ready")", false},
        {std::string(100, '[') + std::string(100, ']'), false},
        {R"({"type":"save","settings":)" + std::string(80, '[') + std::string(80, ']') + "}", false},
        {R"({"type":"save","pad":")" + std::string(PageMessage::maxBytes, 'x') + R"("})", false},
    };
    for (const auto& [text, isMessage] : cases) {
        auto m = PageMessage::parse(text);
        // The text is cut for the failure message, because the last row is larger than maxBytes.
        EXPECT_EQ(m.has_value(), isMessage) << text.substr(0, 60);
    }
    auto m = PageMessage::parse(R"({"type":"setDevice","name":"MX"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "setDevice");
    // The type stays in the body as well as being copied out of it.
    EXPECT_TRUE(m->body.contains("type"));
}

TEST(PageMessage, FieldReadings) {
    // Each column is what one reader makes of the same JSON value, and nothing means that the
    // reader refuses it.
    struct Case {
        const char* value;
        std::optional<std::int64_t> whole;
        std::optional<double> number;
        std::optional<bool> flag;
        std::optional<std::string> text;
    };
    // Whole numbers are cut towards zero, so 1600.9 gives 1600 and -2.7 gives -2. True and false
    // also read as 1 and 0, but not as a double, and a flag accepts only those two values in
    // either form. Text is not converted: "1200" is no number. The largest 64-bit integer and the
    // one above it become the same double, 2^63, so the whole number can't be decided from the
    // double alone.
    const Case cases[] = {
        {"1600", 1600, 1600, std::nullopt, std::nullopt},
        {"1600.9", 1600, 1600.9, std::nullopt, std::nullopt},
        {"-2.7", -2, -2.7, std::nullopt, std::nullopt},
        {"1", 1, 1, true, std::nullopt},
        {"0", 0, 0, false, std::nullopt},
        {"1.0", 1, 1, true, std::nullopt},
        {"2", 2, 2, std::nullopt, std::nullopt},
        {"true", 1, std::nullopt, true, std::nullopt},
        {"false", 0, std::nullopt, false, std::nullopt},
        // Too big for any integer: unreadable rather than undefined.
        {"1e300", std::nullopt, 1e300, std::nullopt, std::nullopt},
        {"-1e19", std::nullopt, -1e19, std::nullopt, std::nullopt},
        {"9223372036854775807", INT64_MAX, 9223372036854775807.0, std::nullopt, std::nullopt},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0, std::nullopt, std::nullopt},
        {"-9223372036854775808", INT64_MIN, -9223372036854775808.0, std::nullopt, std::nullopt},
        // Read as its nearest double, -2^63, yet no whole number of 64 bits.
        {"-9223372036854775809", std::nullopt, -9223372036854775808.0, std::nullopt, std::nullopt},
        {"\"yes\"", std::nullopt, std::nullopt, std::nullopt, "yes"},
        {"\"1200\"", std::nullopt, std::nullopt, std::nullopt, "1200"},
        {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The value is pasted in as raw JSON, which is why the rows for text carry their own
        // quotes.
        auto m = PageMessage::parse(std::string(R"({"type":"t","f":)") + c.value + "}");
        ASSERT_TRUE(m) << c.value;
        EXPECT_EQ(m->wholeNumber("f"), c.whole) << c.value;
        EXPECT_EQ(m->number("f"), c.number) << c.value;
        // A flag of false and no flag are different results, and comparing the optionals keeps
        // them apart.
        EXPECT_EQ(m->flag("f"), c.flag) << c.value;
        EXPECT_EQ(m->text("f"), c.text) << c.value;
        EXPECT_FALSE(m->wholeNumber("missing"));
    }
}

TEST(PageMessage, ModelValues) {
    testing::TemporaryFolder data;
    // The log is read back from this folder below. The variable is declared after the folder, so
    // it is destroyed first and doesn't outlive the path it names.
    testing::ScopedEnvironment folder{"KESTRILO_DATA", data.path().string()};
    auto m = PageMessage::parse(
        R"({"type":"save","empty":{},"list":[],"word":"x","shift":{"auto":true,"sensitivity":9}})");
    ASSERT_TRUE(m);
    // An empty object is a valid value and leaves every setting at its default.
    EXPECT_EQ(m->decode<AppSettings>("empty", "AppSettings"), AppSettings());
    // The page's key "auto" fills the member called automatic.
    EXPECT_EQ(m->decode<SmartShiftSettings>("shift", "SmartShiftSettings"),
              (SmartShiftSettings{.automatic = true, .sensitivity = 9}));
    EXPECT_FALSE(m->decode<AppSettings>("word", "AppSettings"));
    EXPECT_FALSE(m->decode<AppSettings>("missing", "AppSettings"));
    // A field that is text or missing is refused without a log line. This must be checked before
    // the list is decoded, since that does write one.
    EXPECT_TRUE(testing::diagMessages(data.path()).empty());

    EXPECT_FALSE(m->decode<AppSettings>("list", "AppSettings"));
    const auto lines = testing::diagMessages(data.path());
    // One line in all also shows that the refusals above stayed silent.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("bridge: BAD MESSAGE AppSettings: ")) << lines[0];
}

}  // namespace
}  // namespace kestrilo
