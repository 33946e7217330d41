#pragma once
// The one queue of writes that change this computer's statistics on the
// account service (the upload, and the deletion at sign-out). Writes run
// strictly one after another in the order they were queued, across sign-outs
// and sign-ins, so that an upload can never overtake a deletion or an earlier
// upload. At its turn a write may still be refused (its `allowed` test), and a
// write may bound how long it waits for the one before it: when that time runs
// out the earlier write is cancelled, "stats: a write still on its way was
// cancelled" is logged, and the write goes on once the earlier one has ended.
//
// Nothing blocks while a write waits: the steps of a write run as blocks on
// the gate's workers, its time limit is a timer on the gate's timer loop. The
// gate is safe to use from any thread.

#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/Executor.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class StatsWriteGate {
public:
    // How a write ended: its operation succeeded or failed, or it was refused
    // or cancelled before its operation ran (or cancelled while it ran and
    // the operation gave up as cancelled).
    enum class Outcome { succeeded, failed, cancelled };

    // Handed to a write operation; called once with whether it succeeded.
    using Completion = std::move_only_function<void(bool succeeded)>;
    // What the gate calls when the write is cancelled while its operation
    // runs: it should abandon its request and complete promptly (as failed).
    using Cancel = std::move_only_function<void()>;
    // A write operation: starts the write, which calls the completion once it
    // has ended (on any thread), and answers how to cancel it.
    using Operation = std::move_only_function<Cancel(Completion)>;
    using Allowed = std::move_only_function<bool()>;

    struct Task;

    // The handle of one queued write.
    class Write {
    public:
        // Cancels the write: before its operation it ends cancelled without
        // running it, and the writes it still waits for are cancelled too;
        // while its operation runs, the operation's Cancel is called.
        void cancel() const;
        // Calls `then(outcome)` on `executor` once the write has ended.
        void whenEnded(std::shared_ptr<platform::Executor> executor,
                       std::move_only_function<void(Outcome)> then) const;
        // Calls `then(outcome)` on the thread that ends the write (at once
        // when it has ended); `then` must not block.
        void whenEnded(std::move_only_function<void(Outcome)> then) const;
        // Blocks until the write has ended. For tests and shutdown; never on
        // the gate's own workers.
        Outcome wait() const;
        [[nodiscard]] bool hasEnded() const;

    private:
        friend class StatsWriteGate;
        explicit Write(std::shared_ptr<Task> task) : task_(std::move(task)) {}
        std::shared_ptr<Task> task_;
    };

    // Write steps run on `workers`; time limits are timers of `timers` (and
    // its clock).
    StatsWriteGate(std::shared_ptr<platform::Executor> workers, std::shared_ptr<platform::RunLoop> timers);
    StatsWriteGate(const StatsWriteGate&) = delete;
    StatsWriteGate& operator=(const StatsWriteGate&) = delete;

    // The gate of the process: the shared utility workers, and the main loop
    // for its timers. Created on first use.
    static StatsWriteGate& shared();

    // Queues a write behind the last one queued and answers its handle at
    // once. `waitingAtMost` (seconds, zero or more; nothing for no limit)
    // bounds the wait for the write before it. At the write's turn `allowed`
    // decides whether it may still run; then `operation` runs.
    Write enqueue(std::optional<double> waitingAtMost, Allowed allowed, Operation operation);
    Write enqueue(std::optional<double> waitingAtMost, Operation operation);

private:
    const std::shared_ptr<platform::Executor> workers_;
    const std::shared_ptr<platform::RunLoop> timers_;
    std::mutex lock_;
    std::shared_ptr<Task> last_;
};

}  // namespace kestrilo
