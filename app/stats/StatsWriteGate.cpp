/*
 * Links the queued writes into a chain: enqueue() places each task behind the last one, and
 * begin() leaves a listener on the task in front. When that one reaches end(), the listener sends
 * this task to proceed() on the workers, which asks its test, starts its operation and hands over
 * a completion that leads to end() again. A cancel or an expired limit travels the other way, to
 * the writes in front. Each task has its own lock, which is released before another task or a
 * caller's function is called.
 */
#include "app/stats/StatsWriteGate.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "core/store/Diag.h"
#include "platform/runtime/GlobalQueue.h"

namespace kestrilo {

using platform::Executor;
using platform::RunLoop;

// One write: waits for its predecessor, is tested, runs its operation, ends.
// Every step that follows a wait runs as a block on the workers; `lock`
// guards the fields below it.
struct StatsWriteGate::Task : std::enable_shared_from_this<Task> {
    enum class Phase { waiting, running, ended };

    std::shared_ptr<Executor> workers;
    std::shared_ptr<RunLoop> timers;
    std::optional<platform::Duration> limit;
    Allowed allowed;      // used once, on a worker
    Operation operation;  // moved out when it starts

    std::mutex lock;
    std::condition_variable ended;
    Phase phase = Phase::waiting;
    bool cancelled = false;
    bool predecessorEnded = false;
    // Also set when cancel() ends a limited wait early. Whichever comes first cancels the
    // predecessor, and the other then finds this set and leaves it.
    bool timeRanOut = false;
    std::shared_ptr<Task> predecessor;  // released once it has ended
    std::shared_ptr<platform::Timer> timer;
    Cancel cancelRunning;
    Outcome outcome = Outcome::cancelled;
    std::vector<std::move_only_function<void(Outcome)>> listeners;

    void begin() {
        std::shared_ptr<Task> before;
        {
            std::lock_guard guard(lock);
            before = predecessor;
        }
        if (!before) return proceed();
        if (limit) {
            // Held weakly because the task holds the timer; a strong reference would form a cycle.
            std::weak_ptr<Task> weak = weak_from_this();
            auto limitTimer = timers->addTimer(timers->clock().now() + *limit, [weak] {
                if (auto self = weak.lock()) self->runOut();
            });
            // The timer was added without the lock, so by now it may have fired or cancel() may
            // have ended the wait; it is then dropped instead of stored.
            std::lock_guard guard(lock);
            if (predecessorEnded || timeRanOut)
                limitTimer->invalidate();
            else
                timer = std::move(limitTimer);
        }
        // The listener keeps this task alive while it waits. If the predecessor has already ended
        // it is called right here, so the lock must be free for predecessorHasEnded().
        before->whenEnded([self = shared_from_this()](Outcome) { self->predecessorHasEnded(); });
    }

    // The limit ran out (or the write was cancelled while it waited with a
    // limit): the write before it is cancelled, and this one waits on until
    // that has ended.
    void runOut() {
        std::shared_ptr<Task> before;
        {
            std::lock_guard guard(lock);
            if (phase != Phase::waiting || predecessorEnded || timeRanOut) return;
            timeRanOut = true;
            before = predecessor;
            timer.reset();
        }
        Diag::log([] { return std::string("stats: a write still on its way was cancelled"); });
        if (before) before->cancel();
    }

    void predecessorHasEnded() {
        std::shared_ptr<platform::Timer> limitTimer;
        std::shared_ptr<Task> before;
        {
            std::lock_guard guard(lock);
            predecessorEnded = true;
            limitTimer = std::move(timer);
            before = std::move(predecessor);
        }
        if (limitTimer) limitTimer->invalidate();
        // This runs inside the predecessor's end(), where this write's test and operation would
        // hold up the other listeners. Workers that refuse the block end the write, so that nobody
        // waits for it forever.
        if (!workers->perform([self = shared_from_this()] { self->proceed(); })) end(Outcome::cancelled);
    }

    void proceed() {
        bool mayRun = allowed ? allowed() : true;
        allowed = nullptr;
        if (!mayRun) return end(Outcome::cancelled);
        Operation run;
        {
            std::lock_guard guard(lock);
            // Test and phase change share one lock to settle the race with cancel(): an earlier
            // cancel leaves `run` empty and the operation never starts, a later one finds the
            // phase running.
            if (!cancelled && phase == Phase::waiting) {
                phase = Phase::running;
                run = std::move(operation);
            }
        }
        if (!run) return end(Outcome::cancelled);
        Cancel cancel = run([self = shared_from_this()](bool succeeded) {
            self->end(succeeded ? Outcome::succeeded : Outcome::failed);
        });
        bool cancelNow = false;
        {
            std::lock_guard guard(lock);
            if (phase == Phase::running) {
                // A cancel that came while `run` was still starting found no cancelRunning to
                // call, so it is passed on here, after the lock is released.
                if (cancelled)
                    cancelNow = true;
                else
                    cancelRunning = std::move(cancel);
            }
        }
        if (cancelNow && cancel) cancel();
    }

    // Marks the write but does not end it while it waits: it keeps its place until its predecessor
    // has ended, so the writes behind it cannot get ahead. With A running and B and C waiting
    // without limits, cancelling C cancels B, which cancels A; once A ends, B and then C end as
    // cancelled in proceed().
    void cancel() {
        Cancel running;
        std::shared_ptr<Task> before;
        std::shared_ptr<platform::Timer> limitTimer;
        bool ranOut = false;
        {
            std::lock_guard guard(lock);
            if (phase == Phase::ended || cancelled) return;
            cancelled = true;
            if (phase == Phase::running) {
                running = std::move(cancelRunning);
            } else if (predecessor && !predecessorEnded) {
                if (!limit) {
                    before = predecessor;
                } else if (!timeRanOut) {
                    // Cancelling a write that waits with a limit ends its
                    // wait as if the time had run out.
                    timeRanOut = ranOut = true;
                    before = predecessor;
                    limitTimer = std::move(timer);
                }
            }
        }
        if (limitTimer) limitTimer->invalidate();
        if (ranOut) Diag::log([] { return std::string("stats: a write still on its way was cancelled"); });
        if (before) before->cancel();
        if (running) running();
    }

    void end(Outcome result) {
        // These take over what the task held and outlive the guard, so listeners and destructors
        // run without the lock and may call back into the task.
        std::vector<std::move_only_function<void(Outcome)>> waiting;
        Cancel dropped;
        std::shared_ptr<Task> before;
        {
            std::lock_guard guard(lock);
            if (phase == Phase::ended) return;
            phase = Phase::ended;
            outcome = result;
            waiting.swap(listeners);
            dropped = std::move(cancelRunning);
            before = std::move(predecessor);
            ended.notify_all();
        }
        for (auto& listener : waiting) listener(result);
    }

    void whenEnded(std::move_only_function<void(Outcome)> listener) {
        Outcome result;
        {
            // Phase test and storing share the lock that end() takes, so a listener is either
            // stored in time or called below, never lost.
            std::lock_guard guard(lock);
            if (phase != Phase::ended) {
                listeners.push_back(std::move(listener));
                return;
            }
            result = outcome;
        }
        listener(result);
    }
};

void StatsWriteGate::Write::cancel() const { task_->cancel(); }

void StatsWriteGate::Write::whenEnded(std::shared_ptr<Executor> executor,
                                      std::move_only_function<void(Outcome)> then) const {
    task_->whenEnded([executor = std::move(executor), then = std::move(then)](Outcome outcome) mutable {
        executor->perform([then = std::move(then), outcome]() mutable { then(outcome); });
    });
}

void StatsWriteGate::Write::whenEnded(std::move_only_function<void(Outcome)> then) const {
    task_->whenEnded(std::move(then));
}

StatsWriteGate::Outcome StatsWriteGate::Write::wait() const {
    std::unique_lock guard(task_->lock);
    task_->ended.wait(guard, [this] { return task_->phase == Task::Phase::ended; });
    return task_->outcome;
}

bool StatsWriteGate::Write::hasEnded() const {
    std::lock_guard guard(task_->lock);
    return task_->phase == Task::Phase::ended;
}

StatsWriteGate::StatsWriteGate(std::shared_ptr<Executor> workers, std::shared_ptr<RunLoop> timers)
    : workers_(std::move(workers)), timers_(std::move(timers)) {}

StatsWriteGate& StatsWriteGate::shared() {
    static StatsWriteGate gate(platform::GlobalQueue::get(platform::QualityOfService::utility), RunLoop::main());
    return gate;
}

StatsWriteGate::Write StatsWriteGate::enqueue(std::optional<double> waitingAtMost, Operation operation) {
    return enqueue(waitingAtMost, [] { return true; }, std::move(operation));
}

StatsWriteGate::Write StatsWriteGate::enqueue(std::optional<double> waitingAtMost, Allowed allowed,
                                              Operation operation) {
    auto task = std::make_shared<Task>();
    task->workers = workers_;
    task->timers = timers_;
    // A value of 2.5 gives 2.5 seconds, -1 and not-a-number give zero, and infinity leaves the
    // limit unset. Even with zero the write waits for its predecessor to end; it merely cancels it
    // without delay.
    if (waitingAtMost && std::isfinite(*waitingAtMost))
        task->limit = platform::seconds(std::max(0.0, *waitingAtMost));
    else if (waitingAtMost && std::isnan(*waitingAtMost))
        task->limit = platform::Duration(0);
    task->allowed = std::move(allowed);
    task->operation = std::move(operation);
    {
        std::lock_guard guard(lock_);
        // `last_` keeps the newest task even after it has ended. The next write then has an ended
        // predecessor, whose whenEnded() calls the listener at once.
        task->predecessor = std::exchange(last_, task);
        // The predecessor and `last_` change under one lock, so the chain
        // follows the order of the enqueue calls exactly.
        if (!workers_->perform([task] { task->begin(); })) task->end(Outcome::cancelled);
    }
    return Write(task);
}

}  // namespace kestrilo
