/*
 * Checks how Task::run, Future and Promise deliver a result, and when they deliver an empty
 * optional instead: after a cancel before the start, a refusal by the executor or the loss of an
 * unresolved promise. Continuations are sent to a RunLoop that the test's own thread drives, so
 * they run inside run() or runUntilIdle() and their locals need no lock. Latches hold a queue or a
 * body at the point where the token has to be cancelled.
 */
#include "platform/runtime/Task.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>

#include "platform/runtime/GlobalQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/SerialQueue.h"

namespace kestrilo::platform {
namespace {

TEST(Task, ResultHopsToTheLoopOfTheContinuation) {
    auto main = RunLoop::create("main of the test");
    std::optional<int> got;
    bool onMain = false;
    Task::run(GlobalQueue::get(QualityOfService::utility), CancelToken(), [](const CancelToken&) { return 42; })
        .then(main, [&](std::optional<int> value) {
            got = value;
            onMain = main->isCurrent();
            // Lets main->run() below return; without it the test thread would stay in the loop.
            main->stop();
        });
    main->run();
    EXPECT_EQ(got, 42);
    EXPECT_TRUE(onMain);
}

TEST(Task, CancelledBeforeItStartsResolvesWithNothingAndSkipsTheBody) {
    auto queue = std::make_shared<SerialQueue>("tasks", QualityOfService::utility);
    std::latch hold(1);
    // Occupies the serial queue, so the task is still waiting its turn when the token is
    // cancelled.
    queue->async([&] { hold.wait(); });
    CancelToken token;
    bool ran = false;
    auto future = Task::run(queue, token, [&](const CancelToken&) {
        ran = true;
        return std::string("body");
    });
    token.cancel();
    // Released only after the cancel; the other way round, the body could start first.
    hold.count_down();
    EXPECT_EQ(future.wait(), std::nullopt);
    EXPECT_FALSE(ran);
}

TEST(Task, BodySeesCancellationThroughItsToken) {
    auto queue = std::make_shared<SerialQueue>("tasks", QualityOfService::utility);
    CancelToken token;
    std::latch started(1);
    std::latch cancelled(1);
    auto future = Task::run(queue, token, [&](const CancelToken& t) {
        started.count_down();
        cancelled.wait();
        // The latch puts the cancel before this read, so true shows that t shares its state with
        // the token held by the test.
        return t.isCancelled();
    });
    started.wait();
    token.cancel();
    cancelled.count_down();
    EXPECT_EQ(future.wait(), true);
}

TEST(Task, VoidBodiesResolveWithDone) {
    auto queue = std::make_shared<SerialQueue>("tasks", QualityOfService::utility);
    int calls = 0;
    auto future = Task::run(queue, CancelToken(), [&](const CancelToken&) { ++calls; });
    EXPECT_EQ(future.wait(), Done{});
    EXPECT_EQ(calls, 1);
}

TEST(Task, RefusedByAFinishedExecutorResolvesWithNothing) {
    auto finished = RunLoop::create("finished");
    finished->stop();
    // Returns because stop() came first, and leaves a finished loop that refuses the task.
    finished->run();
    auto future = Task::run(finished, CancelToken(), [](const CancelToken&) { return 1; });
    EXPECT_TRUE(future.isReady());
    EXPECT_EQ(future.take(), std::nullopt);
}

TEST(Future, ABrokenPromiseRunsTheContinuationOnceWithNothing) {
    auto loop = RunLoop::create("continuations");
    int calls = 0;
    // Starts as 7, so that finding nothing later proves the continuation wrote it.
    std::optional<int> got = 7;
    {
        Promise<int> promise;
        promise.future().then(loop, [&](std::optional<int> value) {
            ++calls;
            got = value;
        });
    }
    loop->runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, std::nullopt);
}

TEST(Future, OnlyTheFirstResolutionCountsAndLateContinuationsStillRun) {
    auto loop = RunLoop::create("continuations");
    Promise<int> promise;
    auto future = promise.future();
    promise.resolve(1);
    promise.resolve(2);
    std::optional<int> got;
    future.then(loop, [&](std::optional<int> value) { got = value; });
    EXPECT_FALSE(got.has_value()) << "continuations always run as a performed block";
    loop->runUntilIdle();
    EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace kestrilo::platform
