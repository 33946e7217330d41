#include "platform/runtime/LoopChecks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {
namespace {

// Builds without the checks (NDEBUG and no KESTRILO_LOOP_CHECKS) have nothing to show.
#define SKIP_WITHOUT_LOOP_CHECKS() \
    if (!loopChecksOn()) GTEST_SKIP() << "loop checks are compiled out of this build"

TEST(LoopChecksDeathTest, ACallFromAnotherThreadThanTheLoopsAborts) {
    SKIP_WITHOUT_LOOP_CHECKS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto loop = RunLoop::create("confined");
            loop->runUntilIdle();  // it lives on this thread from now on
            std::thread([&] { loop->assertOnLoop(); }).join();
        },
        "RunLoop 'confined': called off its loop thread");
}

TEST(LoopChecksDeathTest, ItsOwnThreadInAndOutOfATurnAndAnyThreadBeforeItRanPass) {
    SKIP_WITHOUT_LOOP_CHECKS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto loop = RunLoop::create("confined");
            std::thread([&] { loop->assertOnLoop(); }).join();  // not run yet: no thread of its own
            loop->perform([&] { loop->assertOnLoop(); });
            loop->runUntilIdle();
            loop->assertOnLoop();  // between turns, on the thread that runs it
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrilo::platform
