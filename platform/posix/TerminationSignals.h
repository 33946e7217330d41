#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"

namespace kestrilo::platform {

// SIGINT, SIGTERM and SIGHUP, read through a signalfd from the moment they
// are blocked, never in a signal handler. Each is a request to quit: a
// hang-up (the terminal the program was started from closed, or a service
// manager's hang-up after its terminate request) ends the program as
// orderly as a terminate request does.
//
// install() blocks them for the calling thread (every thread started from it
// afterwards inherits the mask) and opens the signalfd in the same step, so
// there is no moment at which a termination request is neither acted upon
// nor waiting to be read. A reader thread ("Kestrilo signals") takes each
// signal at once, even while the main thread is still busy starting up, and
// hands it to the handler. The program then has `grace` to begin its orderly
// shutdown (acknowledge()); when its main thread does not (it hangs in a
// file, a device, a lock), the forced end comes: the work added with
// addBeforeForcedEnd runs, each on a thread of its own, for at most
// `forcedEndLimit` in all, and the process ends with 128 + the first
// signal's number, as an unhandled signal would end it.
//
// The same SIGINT or SIGTERM again before the shutdown began is the user
// insisting (a second Ctrl-C, a second kill): the forced end comes at once,
// its bounded work included. Any other signal after the first is not: a
// service manager follows its SIGTERM with a SIGHUP, a closing terminal
// hangs up the program once from the kernel and once more from its shell,
// and a log-out may send a terminal's hang-up before the session's
// terminate request; each of those only asks again for the shutdown
// already asked for.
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

    static std::unique_ptr<TerminationSignals> install(Duration grace = defaultGrace,
                                                       Duration forcedEndLimit = defaultForcedEndLimit);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Called on the reader thread with the signal's number. A signal that
    // arrived before a handler was set is handed to it when it is set.
    void setHandler(std::function<void(int signal)> handler);
    // What must not be lost in a forced end: run on a thread of its own,
    // beside the other work added, so that work stuck as the main thread is
    // (or as the other work is) still lets the process end `forcedEndLimit`
    // after the forced end began. It must not need the main thread. Any thread.
    void addBeforeForcedEnd(std::function<void()> work);
    // The orderly shutdown has begun on the main thread: no forced end from
    // now on, and later signals are only read.
    void acknowledge();

private:
    TerminationSignals(int signalFd, int wakeFd, Duration grace, Duration forcedEndLimit);
    void read();
    [[noreturn]] void forceEnd(int signal);

    const int signalFd_;
    const int wakeFd_;
    const Duration grace_;
    const Duration forcedEndLimit_;
    std::mutex mutex_;
    std::function<void(int)> handler_;
    int pending_ = 0;  // a signal not yet handed to a handler
    std::vector<std::function<void()>> beforeForcedEnd_;
    std::atomic<bool> acknowledged_{false};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace kestrilo::platform
