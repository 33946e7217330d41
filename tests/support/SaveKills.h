#pragma once
// The pace of the tests that kill a child process saving in a loop (a probe
// that writes "saved" after each save): how many kills the build affords,
// and over how long a pause before each kill is drawn, so that the kills
// land anywhere in the child's loop, inside its saves too, however fast or
// slow this build saves.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {

// A sanitizer build starts each child and saves several times slower than
// the default build (ThreadSanitizer above all): it plans a fifth of the
// kills, each of them checked as thoroughly.
inline int plannedKills(int kills) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return std::max(1, kills / 5);
#else
    return kills;
#endif
}

// The time from one "saved" line to the next of `program` started with
// `arguments` (saving into a folder of its own: the child is killed after
// `saves` saves past its first), and at least a millisecond. A pause drawn
// up to it puts a kill anywhere in one turn of the child's loop; a fixed
// millisecond would keep it in the first part of a slow build's save, the
// encoding, before any file is written.
inline std::chrono::microseconds savePeriod(const std::string& program, const std::vector<std::string>& arguments,
                                            int saves = 8) {
    ChildProcess child(program, arguments, {});
    std::chrono::microseconds period{0};
    if (child.pid() > 0 && child.readLine() == "saved") {
        const auto start = std::chrono::steady_clock::now();
        int counted = 0;
        while (counted < saves && child.readLine() == "saved") ++counted;
        if (counted > 0)
            period = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) /
                     counted;
    }
    (void)child.signal(SIGKILL);
    (void)child.wait();
    return std::max(period, std::chrono::microseconds(std::chrono::milliseconds(1)));
}

// Watches a folder for the temporary files of its saves (names starting with
// "."): a kill the moment one appears lands inside a save in any build, also
// where a slow build's save leaves its temporary there for a sliver of its
// time that random pauses seldom find.
class TemporaryWatch {
public:
    explicit TemporaryWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0) (void)::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    }
    ~TemporaryWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    TemporaryWatch(const TemporaryWatch&) = delete;
    TemporaryWatch& operator=(const TemporaryWatch&) = delete;

    // Whether a temporary appeared within `limit`.
    bool waitForOne(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        alignas(inotify_event) char buffer[4096];
        while (fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && event->name[0] == '.') return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

}  // namespace kestrilo::testing
