// The statistics write gate on a loop of its own with a manual clock: writes
// in queue order, refused writes, and a limited wait that cancels a hung
// write before it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/stats/StatsWriteGate.h"
#include "platform/runtime/ManualClock.h"
#include "tests/support/DiagLog.h"
#include "tests/support/LoopThread.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Outcome = StatsWriteGate::Outcome;

constexpr const char* kCancelledLine = "stats: a write still on its way was cancelled";

// A write the test holds open: it records when it starts and when the gate
// cancels it, and ends when the test says so (as a request would).
class HeldWrite {
public:
    // Writes of one test share the `started` list, so it records their order across all of them.
    // It is held by reference and must outlive the write.
    explicit HeldWrite(std::string name, std::vector<std::string>& started) : name_(std::move(name)), started_(started) {}

    // The operation and its cancel function both capture this object, so it must stay alive until
    // the gate is done with them. Cancelling only sets a flag and does not complete the write,
    // like a request that was told to stop but has not come back yet; the test must still call
    // finish.
    StatsWriteGate::Operation operation() {
        return [this](StatsWriteGate::Completion completion) -> StatsWriteGate::Cancel {
            // The operation runs on the loop while finish and cancelled are called from the test,
            // so the lock guards the fields they share. It is released when the operation returns,
            // before the cancel function takes it again.
            std::lock_guard guard(lock_);
            started_.push_back(name_);
            completion_ = std::move(completion);
            return [this] {
                std::lock_guard inner(lock_);
                cancelled_ = true;
            };
        };
    }
    void finish(bool succeeded) {
        StatsWriteGate::Completion completion;
        {
            std::lock_guard guard(lock_);
            ASSERT_TRUE(completion_) << name_ << " has not started";
            // The completion is moved out and called after the lock is released. Calling it lets
            // the gate go on, and a call back into this write while the lock was held would block
            // forever.
            completion = std::move(completion_);
        }
        completion(succeeded);
    }
    bool cancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    std::string name_;
    std::vector<std::string>& started_;
    std::mutex lock_;
    StatsWriteGate::Completion completion_;
    bool cancelled_ = false;
};

// The writes are locals of each test and are destroyed before the gate, which belongs to the
// fixture. A test must therefore bring every write it started to an end before it returns.
class StatsWriteGateTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", (root / "log").string()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    testing::LoopThread loop{"stats gate", clock};
    StatsWriteGate gate{loop.loop(), loop.loop()};
    std::vector<std::string> started;  // written on the loop; read after sync()

    std::vector<std::string> startedSoFar() {
        loop.sync();
        // The copy is made on the loop, the thread that appends to the list, so reading never
        // overlaps with a write starting.
        return loop.call([this] { return started; });
    }
    // The writes queued so far have begun to wait, then time moves on.
    void advance(double seconds) {
        loop.sync();
        clock->advance(platform::seconds(seconds));
        // The second sync lets the timers that have just come due do their work, so callers can
        // check the effects straight away.
        loop.sync();
    }
    std::vector<std::string> logged() { return testing::diagMessages(root / "log"); }
};

TEST_F(StatsWriteGateTest, WritesRunOneAtATimeInQueueOrderWhateverTheOutcomeBefore) {
    HeldWrite a("A", started), b("B", started), c("C", started);
    auto writeA = gate.enqueue(std::nullopt, a.operation());
    EXPECT_THAT(startedSoFar(), ElementsAre("A")) << "the first write on an empty gate starts at once";
    auto writeB = gate.enqueue(std::nullopt, b.operation());
    auto writeC = gate.enqueue(std::nullopt, c.operation());
    EXPECT_THAT(startedSoFar(), ElementsAre("A"));

    a.finish(false);
    EXPECT_THAT(startedSoFar(), ElementsAre("A", "B")) << "a failed write only means the next may start";
    EXPECT_EQ(writeA.wait(), Outcome::failed);
    // Only A has ended: B is running now and C still waits for it, so the end of one write
    // releases exactly one other.
    EXPECT_FALSE(writeC.hasEnded());

    b.finish(true);
    EXPECT_THAT(startedSoFar(), ElementsAre("A", "B", "C"));
    c.finish(true);
    EXPECT_EQ(writeB.wait(), Outcome::succeeded);
    EXPECT_EQ(writeC.wait(), Outcome::succeeded);
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(StatsWriteGateTest, AWriteRefusedAtItsTurnEndsCancelledWithoutRunningAndTheNextGoesOn) {
    HeldWrite inFlight("upload 1", started), refused("upload 2", started), next("delete", started);
    bool signedOut = false;  // read on the loop at the write's turn
    auto first = gate.enqueue(std::nullopt, inFlight.operation());
    // The condition is true when this write is queued and false once upload 1 ends. Since the
    // write is refused, the gate asks at its turn, and the deletion behind it still runs.
    auto second = gate.enqueue(std::nullopt, [&] { return !signedOut; }, refused.operation());
    auto third = gate.enqueue(std::nullopt, next.operation());
    // The flag is changed on the loop, where the condition reads it, and before finish lets the
    // second write have its turn.
    loop.call([&] { signedOut = true; });

    inFlight.finish(true);
    EXPECT_THAT(startedSoFar(), ElementsAre("upload 1", "delete"));
    EXPECT_EQ(second.wait(), Outcome::cancelled);
    next.finish(true);
    EXPECT_EQ(third.wait(), Outcome::succeeded);
}

TEST_F(StatsWriteGateTest, ALimitedWaitCancelsAHungWriteAndRunsOnceItHasEnded) {
    HeldWrite upload("upload", started), removal("delete", started);
    auto hung = gate.enqueue(std::nullopt, upload.operation());
    // The 3 seconds limit how long the deletion waits for the writes ahead, not how long it may
    // run. The steps below stop at 2.9 and then 3.1 seconds, one on each side of the limit.
    auto deletion = gate.enqueue(3.0, removal.operation());

    advance(2.9);
    EXPECT_FALSE(upload.cancelled());
    EXPECT_THAT(logged(), IsEmpty());

    advance(0.2);
    EXPECT_TRUE(upload.cancelled());
    EXPECT_THAT(logged(), ElementsAre(kCancelledLine));
    EXPECT_THAT(startedSoFar(), ElementsAre("upload")) << "the deletion waits until the upload has ended";

    upload.finish(false);  // the abandoned request comes back
    EXPECT_THAT(startedSoFar(), ElementsAre("upload", "delete"));
    // A write that has started ends with what its completion reports, so the cancelled upload
    // counts as failed and not as cancelled.
    EXPECT_EQ(hung.wait(), Outcome::failed);
    removal.finish(true);
    EXPECT_EQ(deletion.wait(), Outcome::succeeded);
}

TEST_F(StatsWriteGateTest, AWriteThatEndsWithinTheLimitIsNeitherCancelledNorLogged) {
    HeldWrite upload("upload", started), removal("delete", started);
    auto first = gate.enqueue(std::nullopt, upload.operation());
    auto deletion = gate.enqueue(3.0, removal.operation());
    advance(1);
    upload.finish(true);
    EXPECT_THAT(startedSoFar(), ElementsAre("upload", "delete"));
    // By now 11 seconds have passed and the deletion is still running. Nothing is cancelled or
    // logged, because the limit ended together with the wait, after 1 second.
    advance(10);
    EXPECT_FALSE(upload.cancelled());
    EXPECT_THAT(logged(), IsEmpty());
    removal.finish(true);
    EXPECT_EQ(first.wait(), Outcome::succeeded);
    EXPECT_EQ(deletion.wait(), Outcome::succeeded);
}

TEST_F(StatsWriteGateTest, CancellingAWaitingWriteCancelsTheWriteBeforeItToo) {
    HeldWrite a("A", started), b("B", started);
    auto writeA = gate.enqueue(std::nullopt, a.operation());
    auto writeB = gate.enqueue(std::nullopt, b.operation());
    EXPECT_THAT(startedSoFar(), ElementsAre("A"));
    // B has not started, so cancelling it settles its outcome: it stays out of the started list
    // even after A ends. The request also reaches A, which is running. Nothing is logged, because
    // B waits without a limit.
    writeB.cancel();
    EXPECT_TRUE(a.cancelled());
    a.finish(false);
    EXPECT_EQ(writeB.wait(), Outcome::cancelled);
    EXPECT_THAT(startedSoFar(), ElementsAre("A"));
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(StatsWriteGateTest, ATimedOutLimitCancelsTheWholeQueueAheadOfIt) {
    HeldWrite a("A", started), b("B", started), c("C", started), d("D", started);
    auto writeA = gate.enqueue(std::nullopt, a.operation());
    auto writeB = gate.enqueue(std::nullopt, b.operation());
    // When this limit runs out, the writes ahead are cancelled but C itself is not. A is asked to
    // stop, B never runs, and C starts once A has ended. D stands behind C and keeps its turn. The
    // log gets one line for the whole chain, not one for each write.
    auto writeC = gate.enqueue(3.0, c.operation());  // waits for B, which waits for A
    auto writeD = gate.enqueue(std::nullopt, d.operation());
    advance(3);
    EXPECT_TRUE(a.cancelled()) << "cancellation travels back along the chain";
    EXPECT_THAT(logged(), ElementsAre(kCancelledLine));

    a.finish(false);
    EXPECT_THAT(startedSoFar(), ElementsAre("A", "C"));
    EXPECT_EQ(writeB.wait(), Outcome::cancelled);
    c.finish(true);
    EXPECT_THAT(startedSoFar(), ElementsAre("A", "C", "D"));
    d.finish(true);
    EXPECT_EQ(writeC.wait(), Outcome::succeeded);
    EXPECT_EQ(writeD.wait(), Outcome::succeeded);
}

TEST_F(StatsWriteGateTest, CancellingAWriteThatWaitsWithALimitCountsAsTheTimeRunningOut) {
    HeldWrite a("A", started), b("B", started);
    auto writeA = gate.enqueue(std::nullopt, a.operation());
    auto writeB = gate.enqueue(3.0, b.operation());
    // The cancellation must find B already waiting with its limit running, which is the case this
    // test is about.
    loop.sync();
    writeB.cancel();
    EXPECT_TRUE(a.cancelled());
    // Unlike the cancelled wait without a limit, this one writes the log line. B is still
    // cancelled itself, whereas a write whose limit runs out on its own goes on to run.
    EXPECT_THAT(logged(), ElementsAre(kCancelledLine));
    a.finish(false);
    EXPECT_EQ(writeB.wait(), Outcome::cancelled);
    // Five seconds go past the 3 second limit, so a timer left behind would add a second line.
    advance(5);
    EXPECT_THAT(logged(), ElementsAre(kCancelledLine)) << "the timer of the limit is gone";
}

TEST_F(StatsWriteGateTest, CancellingARunningWriteAsksItsOperationToStop) {
    HeldWrite a("A", started);
    auto write = gate.enqueue(std::nullopt, a.operation());
    EXPECT_THAT(startedSoFar(), ElementsAre("A"));
    write.cancel();
    EXPECT_TRUE(a.cancelled());
    a.finish(false);
    // The write had started, so its outcome is the false passed to finish; being cancelled while
    // running does not by itself make the outcome cancelled.
    EXPECT_EQ(write.wait(), Outcome::failed);
}

}  // namespace
}  // namespace kestrilo
