/*
 * Turns termination signals into ordinary calls on one reader thread, which polls a signalfd
 * together with an eventfd. The first signal read sets a deadline and goes to the handler, or
 * waits in `pending_` until setHandler collects it. acknowledge() and the destructor set an atomic
 * flag first and write the eventfd second, so that the woken reader finds the flag set. A deadline
 * that passes unacknowledged, or an insisting signal, leads to forceEnd, which does not return.
 */
#include "platform/posix/TerminationSignals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <condition_variable>
#include <memory>

#include "platform/runtime/Thread.h"
#include "platform/runtime/WakeFd.h"

namespace kestrilo::platform {

namespace {

sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Whether `signal`, read while the shutdown asked for has not begun and
// after the signals of `asked`, is the user insisting rather than one more
// request to quit.
bool insists(const sigset_t& asked, int signal) { return signal != SIGHUP && sigismember(&asked, signal) == 1; }

// Needs a non-blocking descriptor: the loop ends when a read finds the counter at zero and fails.
// A counter left unread would make every later poll return at once.
void drain(int eventFd) {
    std::uint64_t count = 0;
    while (::read(eventFd, &count, sizeof count) == sizeof count) {}
}

}  // namespace

std::unique_ptr<TerminationSignals> TerminationSignals::install(Duration grace, Duration forcedEndLimit) {
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0 || wakeFd < 0) {
        if (signalFd >= 0) ::close(signalFd);
        if (wakeFd >= 0) ::close(wakeFd);
        // With no reader to take them, blocked signals would stay pending and could no longer end
        // the program.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return nullptr;
    }
    return std::unique_ptr<TerminationSignals>(new TerminationSignals(signalFd, wakeFd, grace, forcedEndLimit));
}

TerminationSignals::TerminationSignals(int signalFd, int wakeFd, Duration grace, Duration forcedEndLimit)
    : signalFd_(signalFd), wakeFd_(wakeFd), grace_(grace), forcedEndLimit_(forcedEndLimit) {
    // Started in the body, once the other members are initialised, because read() uses them at
    // once.
    reader_ = Thread::start("Kestrilo signals", QualityOfService::userInteractive, [this] { read(); });
}

TerminationSignals::~TerminationSignals() {
    stopping_.store(true);
    (void)writeWake(wakeFd_);
    // The reader polls both descriptors until it is joined, so they may be closed only afterwards.
    if (reader_.joinable()) reader_.join();
    ::close(signalFd_);
    ::close(wakeFd_);
}

void TerminationSignals::setHandler(std::function<void(int)> handler) {
    int pending = 0;
    {
        // The reader looks up the handler and stores a pending signal under this same lock, so a
        // signal cannot slip between the two. The pending one is handed over after the lock is
        // released, on the thread that called setHandler.
        std::lock_guard lock(mutex_);
        handler_ = handler;
        pending = pending_;
        pending_ = 0;
    }
    if (pending && handler) handler(pending);
}

void TerminationSignals::addBeforeForcedEnd(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    beforeForcedEnd_.push_back(std::move(work));
}

void TerminationSignals::forceEnd(int signal) {
    std::vector<std::function<void()>> works;
    {
        std::lock_guard lock(mutex_);
        works = beforeForcedEnd_;
    }
    // Each detached: the process ends after the limit whether or not all are done.
    struct Left {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0;
    };
    auto left = std::make_shared<Left>();
    // Counted in full before the first thread starts, so that work which finishes early cannot
    // bring the count to zero while other work is still to be started. With no work the wait ends
    // immediately.
    left->running = works.size();
    for (auto& work : works) {
        Thread::start("Kestrilo ending", QualityOfService::userInteractive, [work = std::move(work), left] {
            work();
            std::lock_guard lock(left->mutex);
            --left->running;
            left->changed.notify_all();
        }).detach();
    }
    {
        std::unique_lock lock(left->mutex);
        (void)left->changed.wait_for(lock, forcedEndLimit_, [&] { return left->running == 0; });
    }
    ::_exit(128 + signal);
}

void TerminationSignals::acknowledge() {
    acknowledged_.store(true);
    (void)writeWake(wakeFd_);
}

void TerminationSignals::read() {
    int active = 0;  // the signal whose shutdown is awaited
    sigset_t asked;  // every signal read since
    sigemptyset(&asked);
    std::chrono::steady_clock::time_point deadline;
    for (;;) {
        int timeout = -1;
        if (active) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 in a busy loop. A
            // deadline already past gives 0, since a negative timeout would wait without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents) drain(wakeFd_);
        if (stopping_.load()) return;
        if (acknowledged_.load()) active = 0;

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) != sizeof info) continue;
            if (acknowledged_.load()) continue;
            const int signal = static_cast<int>(info.ssi_signo);
            // `active` stays the first signal: after SIGTERM, SIGINT, SIGINT the third forces the
            // end, with status 128 + 15 = 143.
            if (active && insists(asked, signal)) forceEnd(active);
            if (!active) {
                active = signal;
                sigemptyset(&asked);
                deadline = std::chrono::steady_clock::now() + grace_;
            }
            sigaddset(&asked, signal);
            std::function<void(int)> handler;
            {
                std::lock_guard lock(mutex_);
                handler = handler_;
                if (!handler && !pending_) pending_ = signal;
            }
            // Called without the lock, so the handler may itself call setHandler or
            // addBeforeForcedEnd. While it runs, this thread checks no deadline.
            if (handler) handler(signal);
            continue;
        }
        // The poll also returns for a wake or an interruption, so the clock is asked again here.
        if (active && !acknowledged_.load() && std::chrono::steady_clock::now() >= deadline) forceEnd(active);
    }
}

}  // namespace kestrilo::platform
