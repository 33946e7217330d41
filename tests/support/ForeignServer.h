#pragma once
// Another local user's server: a child process that drops to another uid
// (65534, "nobody", by default) before it makes its socket, listens on
// 127.0.0.1 (at a port the system picks, or at a given one with
// SO_REUSEADDR, as a program takes a port another has just left), and
// answers every connection with one canned reply after reading what the
// client sends. Everything it received comes back to the test. Only root can
// drop to another uid, so a test checks `possible()` and skips otherwise.
//
// The child does nothing after fork that needs the allocator or a lock: the
// reply and the buffer it reads into are made before.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/ForeignUser.h"

namespace kestrilo::testing {

class ForeignServer {
public:
    static constexpr std::uint32_t nobody = ForeignUser::nobody;
    // How long the child waits for the rest of a request before it answers.
    static constexpr int requestMilliseconds = 2'000;

    [[nodiscard]] static bool possible() { return ForeignUser::possible(); }

    explicit ForeignServer(std::string reply, std::uint16_t port = 0, std::uint32_t uid = nobody)
        : reply_(std::move(reply)), buffer_(1 << 16, '\0') {
        int ready[2], output[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of the test's but its own three ends: another server's
            // stop pipe held here would keep that one from ever stopping.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != ready[1] && fd != output[1] && fd != stop[0]) ::close(fd);
            ::_exit(run(port, uid, ready[1], output[1], stop[0]));
        }
        ::close(ready[1]);
        ::close(output[1]);
        ::close(stop[0]);
        output_ = output[0];
        stop_ = stop[1];
        std::uint16_t chosen = 0;
        if (::read(ready[0], &chosen, sizeof chosen) == static_cast<ssize_t>(sizeof chosen)) port_ = chosen;
        ::close(ready[0]);
    }
    ~ForeignServer() {
        finish();
        if (output_ >= 0) ::close(output_);
    }
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    // 0 when the child could not drop to the uid or listen.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    enum Status { stopped = 0, notDropped = 1, notListening = 2, failed = 3 };

    // Stops the child: how it ended.
    Status finish() {
        if (status_) return *status_;
        if (pid_ <= 0) return *(status_ = failed);
        ::close(std::exchange(stop_, -1));
        readOutput();
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        status_ = WIFEXITED(raw) ? static_cast<Status>(WEXITSTATUS(raw)) : failed;
        return *status_;
    }
    // Every byte any client sent it, once it is stopped.
    [[nodiscard]] const std::string& received() {
        finish();
        return received_;
    }

private:
    void readOutput() {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(output_, chunk, sizeof chunk)) > 0) received_.append(chunk, static_cast<std::size_t>(n));
    }

    int run(std::uint16_t port, std::uint32_t uid, int ready, int output, int stop) {
        if (!ForeignUser::dropTo(uid)) return notDropped;
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        auto address = ForeignUser::loopback(port);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return notListening;
        const std::uint16_t chosen = ntohs(address.sin_port);
        if (::write(ready, &chosen, sizeof chosen) != static_cast<ssize_t>(sizeof chosen)) return failed;
        ::close(ready);
        for (;;) {
            pollfd waits[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) return failed;
            if (waits[1].revents != 0) return stopped;  // the test closed its end
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            serve(client, output);
            ::close(client);
        }
    }

    // Reads the request (up to its blank line, or whatever comes in time), passes
    // it on to the test and answers.
    void serve(int client, int output) {
        std::size_t filled = 0;
        while (filled < buffer_.size()) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, requestMilliseconds) <= 0) break;
            const ssize_t n = ::recv(client, buffer_.data() + filled, buffer_.size() - filled, 0);
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
            if (::memmem(buffer_.data(), filled, "\r\n\r\n", 4) != nullptr) break;
        }
        if (filled > 0 && ::write(output, buffer_.data(), filled) < 0) return;
        ForeignUser::sendAll(client, reply_);
    }

    std::string reply_;
    std::string buffer_;
    pid_t pid_ = -1;
    int output_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::optional<Status> status_;
    std::string received_;
};

}  // namespace kestrilo::testing
