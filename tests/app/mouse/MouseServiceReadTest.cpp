// Reading a mouse: what a first read asks, what a failed request leaves, and
// which missing features are said once.

#include <gtest/gtest.h>

#include "core/hidpp/Hidpp.h"
#include "tests/app/mouse/MouseDesk.h"

namespace kestrilo::testing {
namespace {

using platform::sim::HidFault;

// The name request of device 2 fails on each try until the faults are cleared, so the whole start
// runs without a name. The published record then carries a generic name instead of an empty one,
// and the mouse is usable meanwhile.
TEST(ReadingMice, AMouseWhoseNameCannotBeReadIsALogitechMouseUntilItIsKnown) {
    MouseDesk desk;
    ASSERT_TRUE(desk.hid->addFault("unifying", {.kind = HidFault::Kind::hidpp20Error, .device = 2,
                                                .feature = Hidpp::Feature::deviceName,
                                                .function = Hidpp::DeviceName::getName, .code = 5}));
    desk.startAndSettle();
    EXPECT_EQ(desk.mouse("c52b-2")->name, "Logitech mouse");
    // Coming back online after being offline, it is read in full again.
    ASSERT_TRUE(desk.hid->clearFaults("unifying"));
    ASSERT_TRUE(desk.hid->disconnect("unifying", 2));
    // The clock must move on before the link returns: a link change is acted on only after
    // refreshDelay, so without this pass the mouse would still be published as online when it
    // reconnects, and nothing would call for a full read.
    desk.pass(MouseService::refreshDelay);
    ASSERT_TRUE(desk.hid->connect("unifying", 2));
    desk.pass(MouseService::refreshDelay);
    EXPECT_EQ(desk.mouse("c52b-2")->name, "M720 Triathlon");
}

TEST(ReadingMice, AMissingWheelIsSaidOnceAndAFailedReadKeepsWhatWasRead) {
    MouseDesk desk;
    desk.startAndSettle();
    // A second read of the same mice: the count of 1 below covers both the first read and this
    // one.
    desk.pass(MouseService::passInterval);
    EXPECT_EQ(desk.loggedCount("mouse: c52b-2 M720 Triathlon: no ThumbWheel (not listed)"), 1u);

    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::hidpp20Error, .device = 1,
                                            .feature = Hidpp::Feature::hiResWheel,
                                            .function = Hidpp::HiResWheel::getMode, .code = 4}));
    // No function is named, so the fault is not tied to one battery request, as the wheel fault
    // above is tied to getMode.
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::hidpp20Error, .device = 1,
                                            .feature = Hidpp::Feature::unifiedBattery, .code = 4}));
    // The device now holds 10 while its battery requests fail. Without this edit, the 85 expected
    // below could just as well come from a read that succeeded.
    ASSERT_TRUE(desk.hid->editMouse("bolt", 1, [](auto& m) { m.unifiedBattery.percent = 10; }));
    desk.pass(MouseService::passInterval);
    EXPECT_TRUE(desk.logged("mouse: c548-1 MX Master 3S: scroll direction read FAILED (HID++ 2.0 error 0x04)"));
    const auto m = desk.mouse("c548-1");
    EXPECT_EQ(m->invertScroll, false);
    EXPECT_EQ(m->battery, 85);
}

TEST(ReadingMice, AFirstReadCollectsTheDpiListPageByPage) {
    struct Row {
        const char* comment;
        std::optional<std::vector<std::uint16_t>> list;  // absent: as shipped
        // The leading parameter bytes of each getDpiList request in the order sent; the third byte
        // is the page number, counted from 0.
        std::vector<std::string> pages;
        std::int64_t min, max, step;
    };
    // In the second row, 0xE000 | 100 between 3200 and 6400 is a step rather than a DPI: the list
    // runs from 3200 to 6400 by 100, which gives the maximum and the step. Its ten entries of two
    // bytes take 20 bytes, more than one long HID++ report carries, so page 1 is asked for too.
    const std::vector<Row> rows = {
        // Two ranges; the step is that of the first.
        {"the shipped list ends on its first page", std::nullopt, {"00 00 00"}, 100, 32000, 10},
        {"a longer list takes the pages it needs", std::vector<std::uint16_t>{400, 800, 1200, 1600, 2000, 2400, 2800,
                                                                              3200, 0xE000 | 100, 6400},
         {"00 00 00", "00 00 01"}, 400, 6400, 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        MouseDesk desk;
        if (row.list) {
            // The list is replaced before the service starts, because the minute pass does not ask
            // for it again.
            ASSERT_TRUE(desk.hid->editMouse("lightspeed-2", 1, [&](auto& mouse) { mouse.dpi.list = *row.list; }));
        }
        desk.startAndSettle();
        // The whole sequence is compared, so a page asked for twice or one page too many fails as
        // well.
        EXPECT_EQ(desk.sent("lightspeed-2", 1, Hidpp::Feature::extendedDpi, Hidpp::ExtendedDpi::getDpiList, 3),
                  row.pages);
        const auto m = desk.mouse("c547-1.2");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->dpiMin, row.min);
        EXPECT_EQ(m->dpiMax, row.max);
        EXPECT_EQ(m->dpiStep, row.step);
    }
}

TEST(ReadingMice, AKeyboardSaysSoOnlyWhenItAnswersItsDeviceType) {
    struct Row {
        const char* comment;
        bool typeFails;
        std::string keyboardKind;
    };
    const std::vector<Row> rows = {
        {"the keyboard beside the MX Master says it is one", false, "keyboard"},
        {"without an answer it is taken for no keyboard", true, "other"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        MouseDesk desk;
        if (row.typeFails) {
            // Only the type request fails. The name still comes through, which is why both rows
            // expect MX Keys S.
            ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::hidpp20Error, .device = 2,
                                                    .feature = Hidpp::Feature::deviceName,
                                                    .function = Hidpp::DeviceName::getType, .code = 5}));
        }
        desk.startAndSettle();
        const auto keys = desk.mouse("c548-2");
        ASSERT_TRUE(keys);
        EXPECT_EQ(keys->name, "MX Keys S");
        EXPECT_EQ(keys->kind(), row.keyboardKind);
        EXPECT_TRUE(keys->unrecognised()) << "a keyboard is no mouse to remember or warn about";
        // The fault names device 2, so the mouse at index 1 of the same receiver keeps its own
        // kind in both rows.
        EXPECT_EQ(desk.mouse("c548-1")->kind(), "mx-master");
        EXPECT_FALSE(desk.mouse("c548-1")->unrecognised());
    }
}

}  // namespace
}  // namespace kestrilo::testing
