// The statistics store in the running application: the virtual mice's
// battery readings and a gesture of the MX Master's gesture button counted,
// the save every 60 s and the save at quit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/stats/StatsStore.h"
#include "tests/app/shell/ShellDesk.h"

namespace kestrilo::testing {
namespace {

constexpr std::uint16_t gestureCid = 0x00C3;

// Returns once the input thread has run everything handed to it before.
void syncInput(ShellDesk& desk) {
    auto loop = desk.delegate->engine->input().runLoop();
    ASSERT_TRUE(loop);
    std::promise<void> done;
    auto ran = done.get_future();
    if (loop->perform([&done] { done.set_value(); })) ran.wait();
}

void hidStep(ShellDesk& desk, bool ok) {
    ASSERT_TRUE(ok);
    desk.mice.flushHid();
    syncInput(desk);
    desk.settle();
}

Stats savedStats(ShellDesk& desk) { return StatsStore::load(desk.dataFolder()); }

TEST(DelegateStatistics, BatteriesAndGesturesAreCountedAndSavedEveryMinuteAndAtQuit) {
    ShellDesk desk;
    desk.launch();
    const auto& stats = *desk.delegate->stats;

    // Every online mouse that reports a level, under its name, as read.
    std::map<std::string, std::int64_t> expected;
    std::vector<MouseInfo> published;
    {
        published = desk.delegate->mouse->publishedMice();
    }
    for (const MouseInfo& m : published)
        if (m.online && m.battery) expected[m.name] = *m.battery;
    ASSERT_FALSE(expected.empty());
    std::map<std::string, std::int64_t> recorded;
    for (const auto& [name, samples] : stats.snapshot().battery) {
        ASSERT_EQ(samples.size(), 1u) << name;
        recorded[name] = samples.back().pct;
        EXPECT_EQ(samples.back().t, StatsStore::milliseconds(desk.clock()->wallNow()));
    }
    EXPECT_EQ(recorded, expected);
    EXPECT_FALSE(std::filesystem::exists(desk.dataFolder() / "stats.json")) << "saved on the timer, not at once";

    desk.advance(std::chrono::seconds(60));
    EXPECT_EQ(savedStats(desk).battery, stats.snapshot().battery);

    // Hold the gesture button, move up, let go.
    hidStep(desk, desk.mice.hid->press("bolt", 1, gestureCid).has_value());
    hidStep(desk, desk.mice.hid->move("bolt", 1, 0, -600).has_value());
    hidStep(desk, desk.mice.hid->release("bolt", 1, gestureCid).has_value());
    const std::string today = stats.dayKey(desk.clock()->wallNow());
    auto counted = stats.snapshot().gestures;
    ASSERT_TRUE(counted.contains(today));
    EXPECT_EQ(counted[today], (std::map<std::string, std::int64_t>{{"gesture.up", 1}}));
    EXPECT_FALSE(savedStats(desk).gestures.contains(today));

    desk.quit();
    EXPECT_EQ(savedStats(desk), stats.snapshot());
}

}  // namespace
}  // namespace kestrilo::testing
