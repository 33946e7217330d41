/*
 * Checks how the scroll direction is read and changed for the main wheel and the thumb wheel. Both
 * follow the same path: a status reply is decoded to an optional direction, and a write is built
 * from the present bytes with one bit altered, so the other settings survive. The bit differs,
 * being bit 2 of the fifth reply byte for the main wheel and bit 0 of the sixth for the thumb
 * wheel.
 */
#include <gtest/gtest.h>

#include "core/hidpp/HiResWheel.h"
#include "core/hidpp/ThumbWheel.h"
#include "tests/support/Hex.h"

namespace kestrilo::Hidpp {
namespace {

using test::hex;
using test::toHex;

TEST(HidppHiResWheel, DirectionInTheModeByte) {
    EXPECT_EQ(toHex(request(1, 14, HiResWheel::getMode)), "11 01 0E 1A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Inverting mode 0x02 sets bit 2 and keeps bit 1, so 0x02 | 0x04 = 0x06 is sent.
    EXPECT_EQ(toHex(request(1, 14, HiResWheel::setMode, std::array<Byte, 1>{withInvert(0x02, true)})),
              "11 01 0E 2A 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    struct Row {
        const char* comment;
        const char* reply;
        std::optional<bool> inverted;
    };
    // A reply without the mode byte gives nullopt, which keeps "unknown" apart from "standard".
    const std::vector<Row> rows = {
        {"high resolution, standard", "11 01 0E 1A 02", false},
        {"bit 2: inverted", "11 01 0E 1A 04", true},
        {"high resolution, inverted", "11 01 0E 1A 06", true},
        {"4 bytes: not read", "11 01 0E 1A", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(wheelInverted(hex(row.reply)), row.inverted) << row.comment;

    // Bits other than bit 2 must pass through: clearing it in 0xFF leaves 0xFB. Setting it where
    // it is already set changes nothing.
    const std::vector<std::tuple<Byte, bool, Byte>> modes = {
        {0x02, true, 0x06}, {0x06, false, 0x02}, {0xFF, false, 0xFB}, {0x00, true, 0x04}, {0x04, true, 0x04}};
    for (auto [mode, invert, expected] : modes) EXPECT_EQ(withInvert(mode, invert), expected) << int(mode);
}

TEST(HidppThumbWheel, DirectionInByte5) {
    EXPECT_EQ(toHex(request(1, 15, ThumbWheel::getStatus)), "11 01 0F 1A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    struct Row {
        const char* comment;
        const char* reply;
        std::optional<bool> inverted;
    };
    // The fifth byte, the reporting state, has no say in the direction. A value of 02 in the sixth
    // byte has bit 0 clear and so reads as standard.
    const std::vector<Row> rows = {
        {"not diverted, inverted", "11 01 0F 1A 00 01", true},
        {"diverted, standard", "11 01 0F 1A 01 00", false},
        {"only bit 0 counts", "11 01 0F 1A 00 02", false},
        {"5 bytes: not read", "11 01 0F 1A 00", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(thumbWheelInverted(hex(row.reply)), row.inverted) << row.comment;

    struct ArgsRow {
        const char* comment;
        const char* reply;
        bool invert;
        std::optional<const char*> expected;
    };
    // The first argument is copied from the reply and the second has just bit 0 replaced, so 03
    // with invert off becomes 02. A reply too short to hold both bytes gives no arguments, since
    // there would be nothing to preserve.
    const std::vector<ArgsRow> args = {
        {"keep reporting 01, set inverted", "11 01 0F 1A 01 00", true, "01 01"},
        {"clear bit 0, keep bit 1", "11 01 0F 1A 00 03", false, "00 02"},
        {"already inverted", "11 01 0F 1A 00 01", true, "00 01"},
        {"5 bytes: rejected", "11 01 0F 1A 00", true, std::nullopt},
    };
    for (const auto& row : args) {
        const auto built = thumbWheelArgs(hex(row.reply), row.invert);
        // Stops the test if one side has a value and the other has not, so *row.expected below is
        // valid whenever built is.
        ASSERT_EQ(built.has_value(), row.expected.has_value()) << row.comment;
        if (built) {
            EXPECT_EQ(toHex(*built), *row.expected) << row.comment;
        }
    }
    ASSERT_TRUE(thumbWheelArgs(hex("11 01 0F 1A 01 00"), true));
    EXPECT_EQ(toHex(request(1, 15, ThumbWheel::setReporting, *thumbWheelArgs(hex("11 01 0F 1A 01 00"), true))),
              "11 01 0F 2A 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace kestrilo::Hidpp
