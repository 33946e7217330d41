#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that
// answers each path with a canned reply, one connection at a time, and
// closes the connection after it. A reply may also be raw bytes, sent as
// they are, to play a server that lies about its body or stops short.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrilo::testing {

class CannedHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string raw;  // when set, sent instead of a reply built from the fields above
    };

    CannedHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            ADD_FAILURE() << "cannot listen";
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedHttpServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    void answer(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    // The request lines received so far ("GET /path HTTP/1.1").
    [[nodiscard]] std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            handle(connection);
            ::close(connection);
        }
    }

    void handle(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 5000) <= 0) return;
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string line = request.substr(0, request.find("\r\n"));
        const auto first = line.find(' ');
        const std::string path = line.substr(first + 1, line.rfind(' ') - first - 1);
        Reply reply{404, "{\"error\":\"not_found\"}", {}, {}};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
            if (auto found = replies_.find(path); found != replies_.end()) reply = found->second;
        }
        std::string out = reply.raw;
        if (out.empty()) {
            out = "HTTP/1.1 " + std::to_string(reply.status) + " Canned\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(reply.body.size()) + "\r\n";
            for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
            out += "\r\n" + reply.body;
        }
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t put = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return;
            sent += static_cast<std::size_t>(put);
        }
        ::shutdown(connection, SHUT_WR);
        // Let the client read to the end before the socket goes.
        pollfd done{connection, POLLIN, 0};
        while (::poll(&done, 1, 2000) > 0 && ::recv(connection, buffer, sizeof buffer, 0) > 0) {}
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kestrilo::testing
