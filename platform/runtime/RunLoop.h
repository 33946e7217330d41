#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Timer.h"

namespace kestrilo::platform {

// A thread's event loop: blocks performed from any thread, timers at
// absolute times of an injected clock, and optionally watched file
// descriptors (poll, woken through an eventfd).
//
// Modes: the loop normally turns in its default mode. A modal wait
// (runModal, what a modal alert does while it waits for its answer) turns it
// in the modal mode, in which only the blocks and watches added for that
// mode run; everything else, timers included, waits, in order, until the
// modal wait has ended. Blocks and watches belong to the default mode unless
// they are given other modes.
//
// Life: idle (blocks and timers may be added) -> running (run() on some
// thread) -> finished (run() returned). A finished loop drops what is still
// queued and refuses new work: perform() answers false and destroys the
// block. A loop runs at most once; make a new one to run again.
//
// Always held by std::shared_ptr (create()); blocks that outlive a caller
// should capture the loop weakly.
class RunLoop final : public Executor, public std::enable_shared_from_this<RunLoop> {
public:
    static std::shared_ptr<RunLoop> create(std::string name, std::shared_ptr<Clock> clock = systemClock());
    ~RunLoop() override;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    using Modes = unsigned;
    static constexpr Modes defaultMode = 1;
    static constexpr Modes modalMode = 2;
    static constexpr Modes commonModes = defaultMode | modalMode;

    const std::string& name() const { return name_; }
    Clock& clock() const { return *clock_; }
    const std::shared_ptr<Clock>& sharedClock() const { return clock_; }

    // Any thread. Blocks run in the order they were performed (so FIFO for
    // every producer), each on the loop's thread, and wake the loop.
    bool perform(Block block) override;
    // As perform, the block running only in a turn of one of `modes`.
    bool perform(Block block, Modes modes);
    // Any thread. As perform; answers the block's number among all blocks
    // performed on this loop (from 0), or nothing when the loop refused it.
    std::optional<std::uint64_t> performNumbered(Block block);
    // Any thread. How many blocks were performed so far: the one numbered n
    // is still the last in the queue while this answers n + 1, which lets a
    // producer add to work it queued without passing anything queued later.
    std::uint64_t performedCount() const { return performed_.load(std::memory_order_acquire); }

    // Any thread. The timer fires on the loop thread at `fireAt` (at once,
    // on the next turn, when that is already past). On a finished loop the
    // returned timer is already invalid.
    std::shared_ptr<Timer> addTimer(Instant fireAt, std::move_only_function<void()> fire);
    // First fire at `firstFire`, then every `interval` (> 0; otherwise one-shot).
    std::shared_ptr<Timer> addRepeatingTimer(Instant firstFire, Duration interval,
                                             std::move_only_function<void()> fire);

    // Any thread. Calls `handler(revents)` on the loop thread while `fd` is
    // ready for `events` (POLLIN, POLLOUT...). POLLHUP/POLLERR are reported
    // too; the handler should then cancel its subscription. Cancelling on the
    // loop thread guarantees no further call; from another thread, a call
    // already in progress finishes.
    // The handler is called only in turns of one of `modes`.
    Subscription watch(int fd, short events, std::move_only_function<void(short revents)> handler,
                       Modes modes = defaultMode);

    // Runs the loop on the calling thread until stop(); the loop is then finished.
    void run();
    // Any thread, also from inside a block: run() returns after the block or
    // timer in progress. Before run(), makes run() return at once.
    void stop();

    // On the loop's thread, while the loop is being run (from inside one of
    // its blocks, timers or handlers): turns the loop in the modal mode,
    // waiting between turns, until `done()` answers true. Another thread that
    // changes what `done` looks at wakes the wait with a block performed in
    // the modal mode. The blocks of the modal mode queued by then run before
    // it returns. Answers true; false at once off the loop's thread, and
    // false when stop() ends the wait first. Modal waits may nest.
    bool runModal(const std::function<bool()>& done);

    // For tests: on the calling thread, runs queued blocks, due timers and
    // ready descriptors until none is left, then returns without finishing
    // the loop. Never waits. Answers how many blocks, timers and handlers ran.
    std::size_t runUntilIdle();

    bool isFinished() const;
    // The loop is being run (run() or runUntilIdle()) by the calling thread.
    bool isCurrent() const { return current() == this; }
    // Aborts when not called on this loop's thread, in builds without NDEBUG
    // and in those configured with KESTRILO_LOOP_CHECKS (the sanitizer
    // presets); elsewhere it costs nothing.
    void assertOnLoop() const;

    // The loop being run by the calling thread, or null.
    static RunLoop* current();

    // The loop of the main thread. Created on first use (system clock)
    // unless installed before with setMain (the program's main and tests).
    static std::shared_ptr<RunLoop> main();
    // Installs `loop` as the main loop; answers the one it replaces.
    static std::shared_ptr<RunLoop> setMain(std::shared_ptr<RunLoop> loop);

private:
    enum class Phase { idle, running, finished };
    struct Watch {
        int fd;
        short events;
        std::move_only_function<void(short)> handler;
        Modes modes;
        std::atomic<bool> active{true};
    };
    struct Queued {
        Block block;
        Modes modes;
    };
    using TimerKey = std::pair<Instant, std::uint64_t>;

    RunLoop(std::string name, std::shared_ptr<Clock> clock);
    // Writes the loop's wake, trying again after a failed write; false when
    // every try failed.
    bool wake() const;
    std::optional<std::uint64_t> queue(Block block, Modes modes);
    bool enter();
    void leave(Phase next);
    bool turn(bool mayWait, Modes mode);
    std::size_t fireDueTimers();
    std::size_t runBlocks(Modes mode);
    std::size_t poll(int timeoutMillis, Modes mode);
    int waitMillis(Modes mode);
    bool stopRequested() const;
    void schedule(const std::shared_ptr<Timer>& timer, Instant at);
    void removeTimer(Timer& timer);
    void finish();

    friend class Timer;

    const std::string name_;
    const std::shared_ptr<Clock> clock_;
    int wakeFd_ = -1;
    Subscription clockAdvance_;

    mutable std::mutex mutex_;
    Phase phase_ = Phase::idle;
    bool stop_ = false;
    bool sleeping_ = false;  // in poll with a time-out other than 0
    bool wakeSent_ = false;  // a block woke it since it went to sleep
    Modes sleepingIn_ = defaultMode;  // the mode of the turn that sleeps
    std::vector<Queued> blocks_;
    std::atomic<std::uint64_t> performed_{0};  // written under mutex_
    std::map<TimerKey, std::shared_ptr<Timer>> timers_;
    std::uint64_t nextSequence_ = 0;
    std::vector<std::shared_ptr<Watch>> watches_;

    // Loop thread only. Kept across turns so that a turn in the steady state
    // allocates nothing: the batch of blocks being run, and what one poll
    // looks at. A modal wait's turns, which run inside one of these, use
    // their own.
    int modalDepth_ = 0;
    std::vector<Queued> batch_;
    std::vector<std::shared_ptr<Watch>> polled_;
    std::vector<pollfd> pollFds_;
};

}  // namespace kestrilo::platform
