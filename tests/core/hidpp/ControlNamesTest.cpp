/*
 * Checks how a control of a HID++ mouse gets its button name and how a list of controls becomes
 * one line for the log. A name is looked up by control id first and by task id second, and the
 * rule that comes back says which of the two decided.
 */
#include <gtest/gtest.h>

#include "core/hidpp/ControlNames.h"

namespace kestrilo::Hidpp {
namespace {

TEST(HidppControlNames, ButtonsOfControls) {
    EXPECT_EQ(button(std::uint16_t{0x00C3}), "gesture");
    EXPECT_EQ(button(std::uint16_t{0x00C4}), "modeShift");
    EXPECT_EQ(button(std::uint16_t{0x00A9}), std::nullopt) << "a task id is no control id";

    struct Row {
        const char* comment;
        ControlInfo control;
        std::optional<ButtonRule> expected;
    };
    // 00C3 with task 00A9 must report "cid 00C3" although the task alone would also give gesture,
    // so the control id wins.
    const std::vector<Row> rows = {
        {"by control id", {.cid = 0x00C3, .taskId = 0x00A9}, ButtonRule{"gesture", "cid 00C3"}},
        {"mode shift by control id", {.cid = 0x00C4, .taskId = 0x009D}, ButtonRule{"modeShift", "cid 00C4"}},
        {"by task id when the control id is not listed", {.cid = 0x00D7, .taskId = 0x00A9},
         ButtonRule{"gesture", "task 00A9"}},
        {"neither", {.cid = 0x0052, .taskId = 0x003A}, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(button(row.control), row.expected) << row.comment;

    // 00D7 is not a listed control id, so its name has to come from the task id 00A9 of the first
    // of its two entries.
    const std::vector<ControlInfo> mouse = {{.cid = 0x0052, .taskId = 0x003A}, {.cid = 0x00D7, .taskId = 0x00A9},
                                            {.cid = 0x00D7, .taskId = 0x0000}};
    EXPECT_EQ(button(0x00D7, mouse), "gesture") << "the first control with that id decides";
    EXPECT_EQ(button(0x0052, mouse), std::nullopt);
    EXPECT_EQ(button(0x00C3, mouse), std::nullopt) << "not in the list";
}

TEST(HidppControlNames, DescribeControlsForTheLog) {
    const std::vector<ControlInfo> controls = {
        {.cid = 0x00C3, .taskId = 0x00A9, .flags = 0x0131, .position = 7, .group = 4, .groupMask = 0},
        {.cid = 0x1234, .taskId = 0x0056, .flags = 0x0000, .position = 1, .group = 0x0A, .groupMask = 0xFF},
        {.cid = 0x0053, .taskId = 0x1234, .flags = 0x0230, .position = 2, .group = 1, .groupMask = 2},
    };
    // The flags print low byte first, so 0x0131 becomes 31/01. The position is not printed, and a
    // control without a name, such as 1234, leaves no double space.
    EXPECT_EQ(describeControls(controls),
              "00C3/A9 gesture fl=31/01 g=04/00, 1234/56 fl=00/00 g=0A/FF, 0053/1234 back fl=30/02 g=01/02");
    EXPECT_EQ(describeControls({}), "");
    EXPECT_EQ(controlName(0x01A0), "haptic");
    EXPECT_EQ(controlName(0x00C4), "smartshift");
}

}  // namespace
}  // namespace kestrilo::Hidpp
