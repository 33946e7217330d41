// The settings page's wheel-mode request: handed to a global queue at once,
// the SmartShift write it makes there, the re-read that publishes the new
// mode, and the lines of a mouse that is missing, silent or not to be written.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/hidpp/Hidpp.h"
#include "tests/app/mouse/MouseDesk.h"

namespace kestrilo::testing {
namespace {

namespace Feature = Hidpp::Feature;
using platform::sim::HidFault;

constexpr auto getMode = Hidpp::SmartShift::getMode;
constexpr auto setMode = Hidpp::SmartShift::setMode;
const std::string queueThread = "Kestrilo global user-initiated";

// The wheel mode the MX Master 3S behind the Bolt receiver is published with.
bool masterWheel(const std::vector<MouseInfo>& mice, const std::string& mode) {
    return std::ranges::any_of(mice, [&](const MouseInfo& m) { return m.id == "c548-1" && m.smartShift.wheelMode == mode; });
}

// Whether the global queue's thread is among `sleepers`, waiting for a reply.
bool queueAwaitsReply(const std::vector<ClockSemaphore::Sleeper>& sleepers) {
    return std::ranges::any_of(sleepers, [](const ClockSemaphore::Sleeper& s) {
        return s.thread == queueThread && s.purpose == "HID++ reply";
    });
}

// Waits, moving the clock past each reply the queue's thread waits for in
// vain, until `line` is logged.
void awaitLine(MouseDesk& desk, const std::string& line) {
    struct Logged {
        MouseDesk& desk;
        const std::string& line;
        bool finished() { return desk.logged(line); }
    } waiter{desk, line};
    desk.finish(waiter, queueThread);
}

TEST(SettingsWheelMode, FreeSpinIsWrittenOnTheQueueAndPublishedAfterTheReread) {
    MouseDesk desk;
    desk.startAndSettle();
    ASSERT_TRUE(masterWheel(desk.lastList(), "ratchet"));
    desk.hid->clearRequests();
    const auto before = desk.publications();
    desk.service->setWheelMode("c548-1", true);
    ASSERT_TRUE(desk.awaitList(before, [](const auto& mice) { return masterWheel(mice, "free"); }));
    desk.settle();
    // Enhanced SmartShift: read fn 1, then write fn 2 with free spin and the
    // other two bytes as read; the re-read then reads it once more.
    EXPECT_EQ(desk.sent("bolt", 1, Feature::smartShift, setMode, 3), std::vector<std::string>{"01 0A 00"});
    EXPECT_EQ(desk.sent("bolt", 1, Feature::smartShift, getMode, 0).size(), 2u);
    EXPECT_EQ(desk.hid->mouseState("bolt", 1)->smartShift.mode, 0x01);
    EXPECT_TRUE(desk.logged("mouse: c548-1: wheel free spin"));
    EXPECT_EQ(desk.mouse("c548-1")->smartShift.wheelMode, "free");
}

TEST(SettingsWheelMode, NoMouseToSwitchOrNoWritingIsOneLineAndNoRequest) {
    struct Case {
        std::string name;
        bool canWrite;
        std::string deviceId;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a mouse without SmartShift", true, "c547-1", "mouse: no mouse with SmartShift for the wheel (c547-1)"},
        {"an id no mouse has", true, "c52b-9", "mouse: no mouse with SmartShift for the wheel (c52b-9)"},
        {"a sandbox instance", false, "c548-1", "mouse: sandbox, not switching the wheel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MouseDesk desk(MouseDesk::Options{.canWrite = c.canWrite});
        desk.startAndSettle();
        desk.hid->clearRequests();
        desk.forgetLog();
        desk.service->setWheelMode(c.deviceId, true);
        ASSERT_TRUE(desk.awaitLogged(c.line));
        desk.settle();
        EXPECT_EQ(desk.log(), std::vector<std::string>{c.line});
        EXPECT_TRUE(desk.requests().empty());
        EXPECT_EQ(desk.hid->mouseState("bolt", 1)->smartShift.mode, 0x02);
    }
}

TEST(SettingsWheelMode, AReadWithoutReplyStopsTheSwitchAndAsksForNoReread) {
    MouseDesk desk;
    desk.startAndSettle();
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1,
                                            .feature = Feature::smartShift, .function = getMode}));
    desk.hid->clearRequests();
    // Were the switch made on the caller's thread, it would wait here for
    // ever: nobody else moves the clock past the lost read.
    desk.service->setWheelMode("c548-1", true);
    EXPECT_TRUE(ClockSemaphore::awaitSleepers(queueAwaitsReply, std::chrono::seconds(20)))
        << "the read is not waited for on the global user-initiated queue";
    awaitLine(desk, "mouse: c548-1: wheel mode read FAILED (no reply)");
    desk.settle();
    EXPECT_TRUE(desk.sent("bolt", 1, Feature::smartShift, setMode).empty());
    // No re-read: the only request made is the lost one.
    EXPECT_EQ(desk.requests().size(), 1u);
}

TEST(SettingsWheelMode, AWriteWithoutReplyIsLoggedAndStillReread) {
    MouseDesk desk;
    desk.startAndSettle();
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1,
                                            .feature = Feature::smartShift, .function = setMode}));
    desk.hid->clearRequests();
    desk.service->setWheelMode("c548-1", true);
    awaitLine(desk, "mouse: c548-1: wheel free spin FAILED (no reply)");
    // The re-read it asked for reads the mode again, as the mouse kept it.
    const auto reread = [&] { return desk.sent("bolt", 1, Feature::smartShift, getMode, 0).size() == 2; };
    for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !reread() && std::chrono::steady_clock::now() < limit;) {
        desk.settle();
    }
    EXPECT_TRUE(reread());
    EXPECT_EQ(desk.sent("bolt", 1, Feature::smartShift, setMode, 3), std::vector<std::string>{"01 0A 00"});
    EXPECT_EQ(desk.mouse("c548-1")->smartShift.wheelMode, "ratchet");
}

// A switch under way when the service stops (its write waiting for a reply
// that does not come) has ended before stop() returns: nothing of it runs
// on once its owner has ended, as at the program's exit, where it would
// meet what exit() has already torn down.
TEST(SettingsWheelMode, ASwitchUnderWayEndsBeforeStopReturns) {
    // A switch that went on after stop() would mostly log its end a moment
    // later: tried often enough, it is caught.
    for (int attempt = 0; attempt < 40; ++attempt) {
        SCOPED_TRACE(attempt);
        MouseDesk desk;
        desk.startAndSettle();
        ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1,
                                                .feature = Feature::smartShift, .function = setMode}));
        desk.hid->clearRequests();
        desk.service->setWheelMode("c548-1", true);
        ASSERT_TRUE(ClockSemaphore::awaitSleepers(
            [&](const auto& list) {
                return !desk.sent("bolt", 1, Feature::smartShift, setMode).empty() && queueAwaitsReply(list);
            },
            std::chrono::seconds(20)))
            << "the write is not waiting for its reply";

        desk.service->stop();
        ASSERT_TRUE(desk.logged("mouse: c548-1: wheel free spin FAILED (device closed)"))
            << ::testing::PrintToString(desk.log());
    }
}

}  // namespace
}  // namespace kestrilo::testing
