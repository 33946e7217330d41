/*
 * Exercises the run loop with real threads, descriptors and timers. Blocks are queued from any
 * thread and run one after another on the thread that runs the loop, either by run() until stop()
 * or by runUntilIdle() until nothing is left. The tests cover order, stopping at different
 * moments, refusal after the end, lifetime, and watched descriptors. Several use a shared
 * pointer's use count to prove that a block which never ran was also destroyed.
 */
#include "platform/runtime/RunLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/ManualClock.h"
#include "platform/runtime/Thread.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopThread.h"

namespace kestrilo::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopThread;

TEST(RunLoop, BlocksFromManyThreadsRunInOrderPerProducer) {
    LoopThread loop("fifo");
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    std::vector<std::pair<int, int>> seen;  // touched on the loop thread only
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                EXPECT_TRUE(loop->perform([&seen, p, i] { seen.emplace_back(p, i); }));
            }
        });
    }
    // Joining first guarantees that every block is queued before sync() is called, so the sync
    // comes behind them all.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(loop.sync());
    // The list is copied on the loop thread, the only one that touches it, so no lock is needed.
    auto copy = loop.call([&] { return seen; });
    ASSERT_EQ(copy.size(), static_cast<std::size_t>(producers * perProducer));
    // Holds the next number expected from each producer. Blocks of different producers may
    // interleave freely, but within one producer a gap, a repeat or a swap fails at once.
    std::vector<int> next(producers, 0);
    for (auto [p, i] : copy) {
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
}

TEST(RunLoop, BlocksRunOnTheLoopThreadWithTheLoopCurrent) {
    LoopThread loop("Kestrilo input");
    auto [name, current] = loop.call([&] { return std::pair(Thread::currentName(), RunLoop::current()); });
    EXPECT_EQ(name, "Kestrilo input");
    EXPECT_EQ(current, loop.loop().get());
    EXPECT_EQ(RunLoop::current(), nullptr);
}

TEST(RunLoop, StopFromInsideEndsRunAfterTheCurrentBlockAndDropsTheRest) {
    auto loop = RunLoop::create("inside");
    std::vector<int> ran;
    // The third block captures a second reference, so the count falls back to 1 only when that
    // block is destroyed.
    auto witness = std::make_shared<int>(0);
    loop->perform([&] { ran.push_back(1); });
    loop->perform([&] {
        ran.push_back(2);
        RunLoop::current()->stop();
    });
    loop->perform([&, witness] { ran.push_back(3); });
    loop->run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(loop->isFinished());
    EXPECT_EQ(witness.use_count(), 1) << "the unrun block must be destroyed";
}

TEST(RunLoop, StopFromAnotherThreadEndsRun) {
    auto loop = RunLoop::create("outside");
    std::atomic<bool> started = false;
    // The flag proves that the loop is already running when stop() is called; otherwise this would
    // repeat the case of stopping before the run.
    loop->perform([&] { started = true; });
    std::thread runner([loop] { loop->run(); });
    while (!started) std::this_thread::yield();
    loop->stop();
    runner.join();
    EXPECT_TRUE(loop->isFinished());
}

TEST(RunLoop, StopBeforeRunMakesRunReturnAtOnce) {
    auto loop = RunLoop::create("early");
    bool ran = false;
    // The block is queued ahead of the stop and still must not run: stopping does not first work
    // through the queue.
    loop->perform([&] { ran = true; });
    loop->stop();
    loop->run();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(loop->isFinished());
}

TEST(RunLoop, PerformAfterFinishAnswersFalseAndDropsTheBlock) {
    auto loop = RunLoop::create("finished");
    loop->stop();
    loop->run();
    auto witness = std::make_shared<int>(0);
    bool ran = false;
    EXPECT_FALSE(loop->perform([&ran, witness] { ran = true; }));
    EXPECT_EQ(witness.use_count(), 1);
    loop->runUntilIdle();
    EXPECT_FALSE(ran);
    // A finished loop still hands back a timer object, but one that is already invalid, so callers
    // can test it without a null check.
    auto timer = loop->addTimer(loop->clock().now(), [&] { ran = true; });
    EXPECT_FALSE(timer->isValid());
}

// A producer adds to the block it queued only while nothing was queued
// behind it: the numbers must count every block, whoever performed it.
TEST(RunLoop, PerformedBlocksAreNumberedInQueueOrderAndARefusedOneIsNot) {
    auto loop = RunLoop::create("numbered");
    EXPECT_EQ(loop->performedCount(), 0u);
    std::vector<int> order;
    // Numbers start at 0 and are shared by both ways of queueing: the plain perform() silently
    // takes 1, so the next numbered block gets 2. After the end a refused block gets no number and
    // the count stays at 3.
    EXPECT_EQ(loop->performNumbered([&] { order.push_back(0); }), 0u);
    EXPECT_TRUE(loop->perform([&] { order.push_back(1); }));
    EXPECT_EQ(loop->performNumbered([&] { order.push_back(2); }), 2u);
    EXPECT_EQ(loop->performedCount(), 3u);
    EXPECT_EQ(loop->runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(loop->performedCount(), 3u);  // running takes nothing off the count

    loop->stop();
    loop->run();
    EXPECT_EQ(loop->performNumbered([] {}), std::nullopt);
    EXPECT_EQ(loop->performedCount(), 3u);
}

TEST(RunLoop, ABlockMayHoldTheLastReferenceToItsLoop) {
    auto loop = RunLoop::create("self");
    std::weak_ptr<RunLoop> weak = loop;
    loop->perform([loop] { loop->stop(); });
    // The thread gets a bare pointer so that it does not keep the loop alive. Once the test resets
    // its own reference, the one inside the block may be the last, and destroying that block must
    // not pull the loop away from under run().
    std::thread runner([raw = loop.get()] { raw->run(); });
    loop.reset();
    runner.join();
    EXPECT_TRUE(weak.expired());
}

TEST(RunLoop, RunUntilIdleRunsBlocksThatPerformMoreBlocks) {
    auto loop = RunLoop::create("idle");
    std::vector<int> order;
    loop->perform([&] {
        order.push_back(1);
        // This block is queued behind the one already waiting, hence the order 1, 2, 3. The
        // returned 3 counts it too, and going idle does not finish the loop.
        loop->perform([&] { order.push_back(3); });
    });
    loop->perform([&] { order.push_back(2); });
    EXPECT_EQ(loop->runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(loop->isFinished());
    EXPECT_EQ(loop->runUntilIdle(), 0u);
}

TEST(RunLoop, MainLoopCanBeInstalled) {
    auto mine = RunLoop::create("test main");
    auto previous = RunLoop::setMain(mine);
    EXPECT_EQ(RunLoop::main(), mine);
    // The main loop is shared by the whole process, so the previous one is put back for the tests
    // that follow.
    RunLoop::setMain(previous);
}

TEST(RunLoop, WatchedDescriptorReportsOnTheLoopThreadUntilCancelled) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    LoopThread loop("fd");
    std::atomic<int> reads = 0;
    std::atomic<bool> onLoop = true;
    Subscription watch = loop->watch(fds[0], POLLIN, [&](short revents) {
        if (!loop->isCurrent()) onLoop = false;
        if (revents & POLLIN) {
            char buffer[16];
            // Reads until the pipe is empty, because poll reports a descriptor again as long as
            // data remains. The pipe is non-blocking, so the last read fails instead of hanging
            // the loop.
            while (::read(fds[0], buffer, sizeof buffer) > 0) {
            }
            ++reads;
        }
    });
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // A block performed after the data arrived may still run before the
    // descriptor is polled; keep syncing until the read was seen.
    while (reads == 0) loop.sync();
    EXPECT_TRUE(onLoop);
    // Cancelling on the loop thread means that no handler can be halfway through when it returns.
    // The second byte is then written and two syncs give the loop time to report it wrongly.
    loop.call([&] {
        watch.cancel();
        return 0;
    });
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    loop.sync();
    loop.sync();
    EXPECT_EQ(reads, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(RunLoop, SystemClockTimerWakesASleepingLoop) {
    auto loop = RunLoop::create("real time");
    // Nothing else is queued, so only the timer can wake the loop and end run(). It fires once and
    // is invalid afterwards.
    auto timer = loop->addTimer(loop->clock().now() + 5ms, [&] { loop->stop(); });
    loop->run();
    EXPECT_FALSE(timer->isValid());
}

// The wake of a sleeping loop whose write fails once (an I/O error injected
// by strace into the probe's first write) is written again: the block runs.
TEST(RunLoop, AWakeWhoseWriteFailsIsWrittenAgain) {
    const char* strace = "/usr/bin/strace";
    if (!std::filesystem::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
    // The probe runs as a child under strace, so the injected error hits its writes and not those
    // of this test process. The trace itself is discarded; the result is judged by the exit code
    // alone.
    const auto result = testing::runChild(strace,
                                          {"-f", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                           "inject=write:error=EIO:when=1", KESTRILO_WAKE_PROBE},
                                          {});
    // strace's own failure (no tracing allowed here) ends with 1, before the probe runs.
    if (result.exitCode == 1) GTEST_SKIP() << "strace cannot trace here: " << result.output;
    EXPECT_EQ(result.exitCode, 0) << "3: the loop slept on with the block waiting; 4: it never slept";
}

}  // namespace
}  // namespace kestrilo::platform
