/*
 * Exercises SerialQueue and GlobalQueue with real threads, using latches to fix the interleavings
 * that matter. The test thread queues blocks that write to its locals by reference, then waits
 * through drain(), the queue's destruction or a latch before it reads the results. Any new check
 * on a captured local has to come after that wait.
 */
#include "platform/runtime/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/runtime/GlobalQueue.h"
#include "platform/runtime/Thread.h"

namespace kestrilo::platform {
namespace {

TEST(SerialQueue, RunsOneBlockAtATimeInQueuingOrderOnItsNamedThread) {
    SerialQueue queue("Kestrilo actions", QualityOfService::userInitiated);
    std::vector<int> order;
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    std::string threadName;
    QualityOfService qos = QualityOfService::standard;
    std::latch release(1);
    // The first block waits until everything else is queued behind it.
    queue.async([&] {
        release.wait();
        threadName = Thread::currentName();
        qos = Thread::currentQualityOfService();
    });
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            // fetch_add returns the count from before the add, so 0 means that no other block was
            // inside. A second block entering in between would read 1 and set the flag.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    release.count_down();
    queue.drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(threadName, "Kestrilo actions");
    EXPECT_EQ(qos, QualityOfService::userInitiated);
    EXPECT_EQ(queue.label(), "Kestrilo actions");
}

TEST(SerialQueue, DestroyingTheQueueDropsWhatHasNotRun) {
    auto witness = std::make_shared<int>(0);
    std::latch started(1);
    std::latch release(1);
    {
        SerialQueue queue("dropping", QualityOfService::utility);
        queue.async([&] {
            started.count_down();
            release.wait();
        });
        // The capture by value makes this block a second owner: use_count is 2 until the block
        // itself is destroyed, and back at 1 afterwards.
        queue.async([witness] {});
        started.wait();
        std::thread releaser([&] { release.count_down(); });
        releaser.join();
    }
    EXPECT_EQ(witness.use_count(), 1);
}

TEST(GlobalQueue, RunsEveryBlockOnThreadsOfItsQuality) {
    auto queue = GlobalQueue::get(QualityOfService::utility);
    EXPECT_EQ(queue, GlobalQueue::get(QualityOfService::utility));
    EXPECT_NE(queue, GlobalQueue::get(QualityOfService::userInitiated));
    constexpr int count = 200;
    std::latch done(count);
    std::atomic<int> wrongQuality = 0;
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(queue->perform([&] {
            if (Thread::currentQualityOfService() != QualityOfService::utility) ++wrongQuality;
            // Counted down last, so that once done.wait() returns all 200 quality checks have been
            // tallied.
            done.count_down();
        }));
    }
    done.wait();
    EXPECT_EQ(wrongQuality, 0);
}

}  // namespace
}  // namespace kestrilo::platform
