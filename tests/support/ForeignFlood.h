#pragma once
// Another local user flooding one of our listeners: child processes that
// drop to another uid (65534, "nobody", by default), then connect to
// 127.0.0.1:<port> and close the connection at once, again and again, as
// fast as they can. Each child ends by itself after `longest` or after
// `connections` connections, whichever comes first, and at once when the
// flood is stopped (or destroyed). Only root can drop to another uid, so a
// test checks `ForeignClient::possible()` and skips otherwise.
//
// The processes run at a lower priority (niceness 10). They make as many
// connections that way as at the normal one (the connections cost them
// little CPU: what holds them back is the kernel's handshakes), but on a
// machine busy with other work the scheduler no longer lets them fill the
// listener's queue while it keeps the listener's thread waiting for a core:
// what is measured is what a connection costs the listener, not how long
// the machine's other load keeps it off the CPU.
//
// As in ForeignClient, a child does nothing after fork that needs the
// allocator or a lock.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "tests/support/ForeignUser.h"

namespace kestrilo::testing {

class ForeignFlood {
public:
    static constexpr std::uint32_t nobody = ForeignUser::nobody;
    static constexpr int niceness = 10;
    struct Bounds {
        std::chrono::seconds longest{60};
        long connections = 5'000'000;  // of each process
    };

    ForeignFlood(std::uint16_t port, int processes, Bounds bounds, std::uint32_t uid = nobody) {
        int pipeFds[2];
        // A full pipe must not hold a process up: marks it cannot write are lost.
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        started_ = pipeFds[0];
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(pipeFds[0]);
                ::_exit(run(port, uid, bounds, pipeFds[1]));
            }
            if (pid > 0) children_.push_back(pid);
        }
        ::close(pipeFds[1]);
    }
    ~ForeignFlood() {
        stop();
        if (started_ >= 0) ::close(started_);
    }
    ForeignFlood(const ForeignFlood&) = delete;
    ForeignFlood& operator=(const ForeignFlood&) = delete;

    // True once the flood has made `connections` connections, every process
    // at least one, within `limit`.
    [[nodiscard]] bool flowing(long connections, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto wantedMarks = static_cast<std::size_t>(connections / markEvery);
        while (firsts_ < children_.size() || marks_ < wantedMarks) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{started_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char mark[64];
            const ssize_t n = ::read(started_, mark, sizeof mark);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) (mark[i] == first ? firsts_ : marks_) += 1;
        }
        return !children_.empty();
    }

    // True while every process of the flood still runs (none has reached
    // its bounds or failed).
    [[nodiscard]] bool running() const {
        for (const pid_t pid : children_) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != 0) return false;
        }
        return !children_.empty();
    }

    // Ends every process of the flood and waits for them.
    void stop() {
        for (const pid_t pid : children_) ::kill(pid, SIGKILL);
        for (const pid_t pid : children_) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }
        children_.clear();
    }

private:
    static std::int64_t nowNanoseconds() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    static int run(std::uint16_t port, std::uint32_t uid, Bounds bounds, int started) {
        if (!ForeignUser::dropTo(uid)) return 3;
        ::setpriority(PRIO_PROCESS, 0, niceness);
        const auto address = ForeignUser::loopback(port);
        // A handshake the full queue drops is retried by the kernel for a
        // while; the bound keeps the child to its own deadline.
        const timeval handshake{1, 0};
        const std::int64_t end =
            nowNanoseconds() + std::chrono::duration_cast<std::chrono::nanoseconds>(bounds.longest).count();
        for (long made = 0; made < bounds.connections && nowNanoseconds() < end;) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) return 4;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &handshake, sizeof handshake);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                ++made;
                if (made == 1) (void)!::write(started, &first, 1);
                if (made % markEvery == 0) (void)!::write(started, &more, 1);
            }
            ::close(fd);
        }
        return 0;
    }

    // What a process tells through the pipe: its first connection, and each
    // further `markEvery`.
    static constexpr char first = 'f';
    static constexpr char more = 'm';
    static constexpr long markEvery = 100;

    std::vector<pid_t> children_;
    int started_ = -1;
    std::size_t firsts_ = 0;
    std::size_t marks_ = 0;
};

}  // namespace kestrilo::testing
