#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/runtime/Clock.h"

namespace kestrilo::platform {

// SIGINT and SIGTERM, read through a signalfd from the moment they are
// blocked, never in a signal handler.
//
// install() blocks both for the calling thread (every thread started from it
// afterwards inherits the mask) and opens the signalfd in the same step, so
// there is no moment at which a termination request is neither acted upon
// nor waiting to be read. A reader thread ("Kestrilo signals") takes each
// signal at once, even while the main thread is still busy starting up, and
// hands it to the handler. The program then has `grace` to begin its orderly
// shutdown (acknowledge()); when its main thread does not (it hangs in a
// file, a device, a lock), the work set with setBeforeForcedEnd runs for at
// most its limit, and the process ends with 128 + the signal's number, as an
// unhandled signal would end it. A second signal before the shutdown began
// ends it at once, without that work: the user means it.
//
// The grace is long enough for a main thread that is only slow: one write
// to a disk busy with other work can take seconds, and a forced end skips
// everything the orderly shutdown keeps.
//
// Call install() once, on the main thread, before any other thread starts.
class TerminationSignals {
public:
    static constexpr Duration defaultGrace = std::chrono::seconds(10);
    static constexpr Duration defaultForcedEndLimit = std::chrono::seconds(5);

    static std::unique_ptr<TerminationSignals> install(Duration grace = defaultGrace);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Called on the reader thread with the signal's number. A signal that
    // arrived before a handler was set is handed to it when it is set.
    void setHandler(std::function<void(int signal)> handler);
    // What must not be lost when the grace runs out: run on a thread of its
    // own, so that work stuck as the main thread is still lets the process
    // end `limit` later. It must not need the main thread. Any thread.
    void setBeforeForcedEnd(std::function<void()> work, Duration limit = defaultForcedEndLimit);
    // The orderly shutdown has begun on the main thread: no forced end from
    // now on, and later signals are only read.
    void acknowledge();

private:
    TerminationSignals(int signalFd, int wakeFd, Duration grace);
    void read();
    [[noreturn]] void forceEnd(int signal);

    const int signalFd_;
    const int wakeFd_;
    const Duration grace_;
    std::mutex mutex_;
    std::function<void(int)> handler_;
    int pending_ = 0;  // a signal not yet handed to a handler
    std::function<void()> beforeForcedEnd_;
    Duration forcedEndLimit_ = defaultForcedEndLimit;
    std::atomic<bool> acknowledged_{false};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace kestrilo::platform
