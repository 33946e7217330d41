/*
 * Drives RunLoop timers with a ManualClock, so time passes only when a test advances it. In the
 * fixture the test thread moves the clock and then runs the loop, and callbacks fire inside that
 * call, so plain counters are enough. The ManualClockLoops tests put loops on threads of their
 * own: the clock is advanced on one thread, callbacks fire on another, and sync() comes before the
 * counters are compared.
 */
#include "platform/runtime/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/ManualClock.h"
#include "platform/runtime/RunLoop.h"
#include "tests/support/LoopThread.h"

namespace kestrilo::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopThread;

// A loop on the test's own thread, driven by a manual clock.
class TimerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RunLoop> loop = RunLoop::create("timers", clock);

    // The clock has to move before the loop runs, or the loop would judge its timers by the old
    // time.
    void advance(Duration step) {
        clock->advance(step);
        loop->runUntilIdle();
    }
    Instant in(Duration d) const { return clock->now() + d; }
};

struct Step {
    Duration advance;
    int fires;  // total after the step
};

struct TimerCase {
    std::string name;
    Duration firstFire;
    std::optional<Duration> interval;
    std::vector<Step> steps;
};

TEST_F(TimerTest, FiresAtItsTimesAndSkipsMissedRepeats) {
    // In the skipping case the timer is due at 1s, 2s and 3s, yet the jump to 3.5s fires it once.
    // The next fire keeps to the original grid: nothing at 3.999s, the second at 4s, the third at
    // 5s.
    const std::vector<TimerCase> cases = {
        {"one-shot fires once at its time", 5s, std::nullopt, {{4s, 0}, {1s, 1}, {10s, 1}}},
        {"one-shot in the past fires on the next turn", -1s, std::nullopt, {{0s, 1}, {1s, 1}}},
        {"repeating fires every interval", 1s, 1s, {{1s, 1}, {1s, 2}, {500ms, 2}, {500ms, 3}}},
        {"repeating skips missed fires", 1s, 1s, {{3500ms, 1}, {499ms, 1}, {1ms, 2}, {1s, 3}}},
        {"zero interval means one-shot", 1s, 0s, {{1s, 1}, {5s, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fires = 0;
        // Only a missing interval picks addTimer; an interval of zero goes through
        // addRepeatingTimer and must still fire just once.
        auto timer = c.interval ? loop->addRepeatingTimer(in(c.firstFire), *c.interval, [&] { ++fires; })
                                : loop->addTimer(in(c.firstFire), [&] { ++fires; });
        for (const auto& step : c.steps) {
            advance(step.advance);
            EXPECT_EQ(fires, step.fires) << "after advancing " << step.advance.count() << " ns";
        }
        // The loop outlives this round while the callback refers to the round's own counter, so a
        // repeating timer must not stay scheduled.
        timer->invalidate();
    }
}

TEST_F(TimerTest, InvalidatedTimersNeverFireAndInvalidateIsIdempotent) {
    int fires = 0;
    auto oneShot = loop->addTimer(in(1s), [&] { ++fires; });
    auto repeating = loop->addRepeatingTimer(in(1s), 1s, [&] { ++fires; });
    oneShot->invalidate();
    oneShot->invalidate();
    advance(1s);
    // The single fire is the repeating timer's; the one-shot was due at the same moment.
    EXPECT_EQ(fires, 1);
    repeating->invalidate();
    repeating->invalidate();
    EXPECT_FALSE(repeating->isValid());
    advance(5s);
    EXPECT_EQ(fires, 1);
}

TEST_F(TimerTest, ARepeatingTimerCanInvalidateItselfWhileFiring) {
    int fires = 0;
    // Declared ahead of the lambda, which captures it by reference and reads it only when firing,
    // after the assignment.
    std::shared_ptr<Timer> timer;
    timer = loop->addRepeatingTimer(in(1s), 1s, [&] {
        if (++fires == 2) timer->invalidate();
    });
    advance(1s);
    advance(1s);
    advance(1s);
    EXPECT_EQ(fires, 2);
}

TEST_F(TimerTest, DueTimersFireInTimeOrderThenSchedulingOrder) {
    std::vector<std::string> order;
    auto late = loop->addTimer(in(2s), [&] { order.push_back("late"); });
    auto first = loop->addTimer(in(1s), [&] { order.push_back("first"); });
    auto second = loop->addTimer(in(1s), [&] { order.push_back("second"); });
    // One jump passes all three times, so the order has to come from the due times, and for the
    // two at 1s from the order of adding.
    advance(5s);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "late"}));
}

TEST_F(TimerTest, DroppingTheHandleKeepsTheTimerScheduled) {
    int fires = 0;
    loop->addTimer(in(1s), [&] { ++fires; });
    advance(1s);
    EXPECT_EQ(fires, 1);
}

TEST(ManualClockLoops, AdvanceFiresTimersOnEveryLoopBeforeLaterBlocks) {
    auto clock = std::make_shared<ManualClock>();
    LoopThread a("timers a", clock);
    LoopThread b("timers b", clock);
    std::atomic<int> firedA = 0;
    std::atomic<int> firedB = 0;
    auto ta = a->addTimer(clock->now() + 8s, [&] { ++firedA; });
    auto tb = b->addRepeatingTimer(clock->now() + 1s, 1s, [&] { ++firedB; });
    // By now b's timer has been due seven times and fires once for all of them, while a's is due
    // only at 8s.
    clock->advance(7s);
    a.sync();
    b.sync();
    EXPECT_EQ(firedA, 0);
    EXPECT_EQ(firedB, 1);
    clock->advance(1s);
    a.sync();
    b.sync();
    EXPECT_EQ(firedA, 1);
    EXPECT_EQ(firedB, 2);
    // Ended here because its callback refers to firedB, which is destroyed before the loop thread
    // b.
    tb->invalidate();
}

TEST(ManualClockLoops, InvalidateFromAnotherThreadIsSafe) {
    auto clock = std::make_shared<ManualClock>();
    LoopThread loop("invalidate", clock);
    std::atomic<int> fires = 0;
    auto timer = loop->addRepeatingTimer(clock->now() + 1s, 1s, [&] { ++fires; });
    // Advancing and invalidating race on purpose, so the number of fires differs between runs.
    // What is checked is that the count stands still once both threads are done.
    std::thread advancer([&] {
        for (int i = 0; i < 200; ++i) clock->advance(1s);
    });
    std::thread canceller([&] {
        timer->invalidate();
        timer->invalidate();
    });
    advancer.join();
    canceller.join();
    // Comes before the count is read, so that a fire still under way on the loop is included in
    // it.
    loop.sync();
    int after = fires;
    clock->advance(10s);
    loop.sync();
    EXPECT_EQ(fires, after);
}

}  // namespace
}  // namespace kestrilo::platform
