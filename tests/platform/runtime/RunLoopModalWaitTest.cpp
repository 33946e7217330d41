// A modal wait turns its loop in the modal mode: only what was added for that
// mode runs while it waits, the rest afterwards, in order.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int readEnd() const { return fds_[0]; }
    void write() const { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
    void drain() const {
        char byte;
        while (::read(fds_[0], &byte, 1) == 1) {}
    }

private:
    int fds_[2] = {-1, -1};
};

// What runs while a block waits modally, and what only after it: blocks,
// a due timer and a ready descriptor of the default mode wait; those of the
// modal or common modes run, and one of them ends the wait.
TEST(RunLoopModalWait, RunsOnlyTheModalModeUntilDoneAndTheRestAfterInOrder) {
    auto clock = std::make_shared<ManualClock>();
    auto loop = RunLoop::create("main", clock);
    std::vector<std::string> ran;
    bool done = false;
    Pipe defaultPipe, commonPipe;
    auto defaultWatch = loop->watch(defaultPipe.readEnd(), POLLIN, [&](short) {
        defaultPipe.drain();
        ran.push_back("default watch");
    });
    auto commonWatch = loop->watch(
        commonPipe.readEnd(), POLLIN,
        [&](short) {
            commonPipe.drain();
            ran.push_back("common watch");
            loop->perform(
                [&] {
                    ran.push_back("modal block");
                    done = true;
                },
                RunLoop::modalMode);
        },
        RunLoop::commonModes);

    loop->perform([&] {
        loop->perform([&] { ran.push_back("default block"); });
        auto timer = loop->addTimer(clock->now(), [&] { ran.push_back("timer"); });
        defaultPipe.write();
        commonPipe.write();
        EXPECT_TRUE(loop->runModal([&] { return done; }));
        ran.push_back("answered");
    });
    loop->runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"common watch", "modal block", "answered", "default watch", "timer",
                                             "default block"}));
}

// The wait sleeps until another thread wakes it with a modal block; a
// default block of that thread does not wake it and runs after it.
TEST(RunLoopModalWait, AnotherThreadEndsTheWaitWithAModalBlock) {
    testing::LoopThread loop("main");
    std::atomic<bool> waiting{false};
    std::vector<std::string> ran;  // the loop thread's
    std::thread answerer([&] {
        while (!waiting.load()) std::this_thread::yield();
        loop->perform([&] { ran.push_back("later"); });
        loop->perform([&] { ran.push_back("answer"); }, RunLoop::modalMode);
    });
    const auto answered = loop.call([&] {
        waiting = true;
        return loop->runModal([&] { return !ran.empty(); });
    });
    answerer.join();
    EXPECT_TRUE(answered);
    ASSERT_TRUE(loop.sync());
    EXPECT_EQ(loop.call([&] { return ran; }), (std::vector<std::string>{"answer", "later"}));
}

TEST(RunLoopModalWait, EndsWithoutAnAnswerWhenStoppedOrOffTheLoopThread) {
    auto loop = RunLoop::create("main");
    EXPECT_FALSE(loop->runModal([] { return true; })) << "not on the loop's thread";
    bool answered = true;
    loop->perform([&] {
        loop->stop();
        answered = loop->runModal([] { return false; });
    });
    loop->run();
    EXPECT_FALSE(answered);
}

// A modal wait inside a modal wait, each inside a block being run: the outer
// batch of blocks goes on after both have ended.
TEST(RunLoopModalWait, NestsInsideTheBatchOfBlocksItInterrupts) {
    auto loop = RunLoop::create("main");
    std::vector<std::string> ran;
    int answers = 0;
    loop->perform([&] {
        loop->perform(
            [&] {
                ++answers;
                loop->perform([&] { ++answers; }, RunLoop::modalMode);
                EXPECT_TRUE(loop->runModal([&] { return answers == 2; }));
                ran.push_back("inner");
            },
            RunLoop::modalMode);
        EXPECT_TRUE(loop->runModal([&] { return answers == 2; }));
        ran.push_back("outer");
    });
    loop->perform([&] { ran.push_back("next in the batch"); });
    loop->runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"inner", "outer", "next in the batch"}));
}

}  // namespace
}  // namespace kestrilo::platform
