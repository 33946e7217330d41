/*
 * Serves each connection on its own thread: it reads one request, records it, passes it to the
 * script and sends back the bytes the script returns. The constructor binds the listener and
 * starts the acceptor thread, which hands each accepted descriptor to a new connection thread.
 * Scripts run on those threads without the lock, so two may run at once and must guard any state
 * they share. One wake pipe ends every wait on a socket when the server is destroyed.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (any free port) whose every answer the
// test writes byte for byte, for what a well-behaved server would never do:
// odd headers, cookies, redirects to another origin, replies that never come.
// Each connection is served on its own thread and closed after one reply.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrilo::testing {

struct ScriptedRequest {
    std::string head;  // request line and header lines, up to the blank line
    std::string body;

    [[nodiscard]] std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
    // The value of the first header with this name (compared without case).
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        // `at` rests on the CRLF before the line to examine. For "GET / HTTP/1.1\r\nHost: a" it
        // starts at 14, the line is read from 16, and its colon at 4 matches the length of "Host".
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            std::size_t next = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            auto colon = line.find(':');
            // Requiring the colon right after the name keeps "Content" from matching
            // "Content-Length".
            if (colon != std::string::npos && colon == name.size() &&
                ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                return value;
            }
            at = next;
        }
        return std::nullopt;
    }
};

class ScriptedHttpServer {
public:
    // The reply's bytes; nothing keeps the connection open without a reply
    // until the server stops.
    using Script = std::function<std::optional<std::string>(const ScriptedRequest&)>;

    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one and getsockname reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen";
            return;
        }
        port_ = ntohs(address.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedHttpServer() {
        stopping_ = true;
        // No thread reads this byte, so the pipe stays readable and wakes every poll, present or
        // later.
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        // The acceptor goes first because it alone appends to `connections_`; the descriptors
        // close last because the threads poll them until joined.
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : connections_) t.join();
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    [[nodiscard]] std::vector<ScriptedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A whole reply with a Content-Length and "Connection: close".
    static std::string reply(int status, const std::string& headerLines, const std::string& body) {
        // Each line in `headerLines` must bring its own "\r\n", or it runs into Content-Length.
        return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headerLines +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
            // Checked before accept, which could block when only the pipe is ready.
            if (fds[1].revents) return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for bytes or the server's stop; false on stop.
    bool waitReadable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {}
        // A stop wins over waiting bytes. A hangup or error on `fd` also counts as readable, and
        // the recv that follows reports it.
        return !fds[1].revents;
    }

    void serve(int fd) {
        std::string data;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t wanted = 0;
        while (true) {
            // The 4 is the blank line's "\r\n\r\n": a 30-byte head with Content-Length 5 is
            // complete at 39 bytes. Without that header `wanted` stays 0.
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
            if (!waitReadable(fd)) return (void)::close(fd);
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return (void)::close(fd);
            data.append(buffer, static_cast<std::size_t>(n));
            // Searching all of `data` finds a blank line split between two reads.
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                ScriptedRequest probe{data.substr(0, headEnd), {}};
                if (auto length = probe.header("Content-Length")) wanted = std::stoul(*length);
            }
        }
        ScriptedRequest request{data.substr(0, headEnd), data.substr(headEnd + 4, wanted)};
        {
            // Recorded before the script runs, so a client holding its reply finds its request in
            // requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        auto answer = script_(request);
        if (!answer) {
            // Discards further input until the client closes or the server stops.
            while (waitReadable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {}
            ::close(fd);
            return;
        }
        for (std::size_t sent = 0; sent < answer->size();) {
            // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would
            // end the test process.
            ssize_t n = ::send(fd, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Closing with unread input can reset the connection and cost the client the reply, so the
        // rest is drained first.
        while (waitReadable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {}
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // acceptor thread only, joined at the end
    mutable std::mutex mutex_;
    std::vector<ScriptedRequest> requests_;
};

}  // namespace kestrilo::testing
