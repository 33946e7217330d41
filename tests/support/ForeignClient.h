#pragma once
// Another local user's program connecting to one of ours: a child process
// that drops to another uid (65534, "nobody", by default) before it makes its
// socket, connects to 127.0.0.1:<port>, sends its bytes and reads until the
// other end closes the connection. Only root can drop to another uid, so a
// test checks `possible()` and skips otherwise.
//
// The child does nothing after fork that needs the allocator or a lock: the
// bytes to send and the buffer it reads into are made before.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/ForeignUser.h"

namespace kestrilo::testing {

class ForeignClient {
public:
    static constexpr std::uint32_t nobody = ForeignUser::nobody;
    // How long the child waits for the other end to close.
    static constexpr int waitMilliseconds = 20'000;

    [[nodiscard]] static bool possible() { return ForeignUser::possible(); }

    ForeignClient(std::uint16_t port, std::string request, std::uint32_t uid = nobody)
        : request_(std::move(request)), buffer_(1 << 16, '\0') {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            ::_exit(run(port, uid, pipeFds[1]));
        }
        ::close(pipeFds[1]);
        output_ = pipeFds[0];
    }
    ~ForeignClient() {
        finish();
        if (output_ >= 0) ::close(output_);
    }
    ForeignClient(const ForeignClient&) = delete;
    ForeignClient& operator=(const ForeignClient&) = delete;

    enum Status { closedByPeer = 0, notClosed = 1, notConnected = 2, notDropped = 3, failed = 4 };

    // Waits for the child: how it ended, and what it received before that.
    Status finish() {
        if (status_) return *status_;
        if (pid_ <= 0) return *(status_ = failed);
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(output_, chunk, sizeof chunk)) > 0) received_.append(chunk, static_cast<std::size_t>(n));
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        status_ = WIFEXITED(raw) ? static_cast<Status>(WEXITSTATUS(raw)) : failed;
        return *status_;
    }
    [[nodiscard]] const std::string& received() {
        finish();
        return received_;
    }

private:
    int run(std::uint16_t port, std::uint32_t uid, int output) {
        if (!ForeignUser::dropTo(uid)) return notDropped;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto address = ForeignUser::loopback(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return notConnected;
        ForeignUser::sendAll(fd, request_);
        std::size_t filled = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMilliseconds) <= 0) return notClosed;
            const ssize_t n = ::recv(fd, buffer_.data() + filled, buffer_.size() - filled, 0);
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
            if (filled == buffer_.size()) break;
        }
        if (filled > 0 && ::write(output, buffer_.data(), filled) < 0) return failed;
        return closedByPeer;
    }

    std::string request_;
    std::string buffer_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::optional<Status> status_;
    std::string received_;
};

}  // namespace kestrilo::testing
