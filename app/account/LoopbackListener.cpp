#include "app/account/LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "core/account/LoopbackCallback.h"
#include "core/store/Diag.h"
#include "platform/posix/SocketPeer.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {
namespace {

constexpr std::size_t readChunk = 16384;
// A request is read until its blank line, its end, or this many bytes.
constexpr std::size_t readLimit = 65536;
// A long queue, so that a flood of connections of another user (each refused
// in a few system calls) does not fill it and turn the browser's away.
constexpr int listenBacklog = SOMAXCONN;
// How many connections are taken from the queue before the connections
// being read have their turn again.
constexpr int acceptBatch = 256;

}  // namespace

// Everything here is touched on the sign-in thread only.
struct LoopbackListener::State {
    struct Connection {
        std::string bytes;
        platform::Subscription watch;
    };

    std::shared_ptr<platform::RunLoop> loop;
    int listener = -1;
    platform::Subscription accepting;
    std::shared_ptr<platform::Timer> timer;
    Finish finish;
    std::map<int, Connection> connections;
    std::set<std::optional<std::uint32_t>> refusedOwners;  // told in the log once each

    ~State() {
        if (timer) timer->invalidate();
        for (auto& [fd, connection] : connections) {
            connection.watch.cancel();
            ::close(fd);
        }
        if (listener >= 0) ::close(listener);
    }

    void start(platform::Duration timeout, Ready ready, Finish waiter) {
        finish = std::move(waiter);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, listenBacklog) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            complete(std::unexpected(SignInError::failed(std::string("listen: ") + std::strerror(errno))));
            return;
        }
        accepting = loop->watch(listener, POLLIN, [this](short) { accept(); });
        timer = loop->addTimer(loop->clock().now() + timeout,
                               [this] { complete(std::unexpected(SignInError::timeout())); });
        if (ready) ready(ntohs(address.sin_port));
    }

    // The whole queue, a batch each turn of the loop, between which the
    // connections being read have theirs.
    void accept() {
        for (int taken = 0; taken < acceptBatch; ++taken) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            if (platform::SocketPeer::endedUnheard(fd) || !ownUsers(fd)) {
                ::close(fd);
                continue;
            }
            Connection& connection = connections[fd];
            connection.watch = loop->watch(fd, POLLIN, [this, fd](short) { read(fd); });
        }
    }

    // Whether the connection comes from a program of our own user: the
    // code is for this user's browser alone. Another user's, or one whose
    // owner cannot be told, is closed unread and the wait goes on.
    bool ownUsers(int fd) {
        const auto owner = platform::SocketPeer::ownerUid(fd);
        if (owner == platform::SocketPeer::ownUid()) return true;
        if (refusedOwners.insert(owner).second) {
            Diag::log([&] {
                return "account: the sign-in listener REFUSED a connection of " +
                       (owner ? "uid " + std::to_string(*owner) : std::string("an unknown owner"));
            });
        }
        return false;
    }

    void read(int fd) {
        auto found = connections.find(fd);
        if (found == connections.end()) return;
        std::string& bytes = found->second.bytes;
        char buffer[readChunk];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        bool ended = got <= 0;
        if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
        if (!ended && bytes.find("\r\n\r\n") == std::string::npos && bytes.size() < readLimit) return;

        found->second.watch.cancel();
        // A head that outgrew the limit is cut off somewhere: whatever code
        // its first line seems to hold is not the one that was sent.
        if (!ended && bytes.find("\r\n\r\n") == std::string::npos) {
            connections.erase(found);
            answer(fd, LoopbackCallback::response(400, "Request too large"));
            return;
        }
        LoopbackCallback::Request request = LoopbackCallback::parse(bytes);
        std::string reply = std::holds_alternative<LoopbackCallback::NotFound>(request)
                                ? LoopbackCallback::response(404, "Not found")
                                : LoopbackCallback::response(200, LoopbackCallback::page(request));
        connections.erase(found);
        answer(fd, reply);

        if (const auto* code = std::get_if<LoopbackCallback::Code>(&request))
            complete(code->value);
        else if (const auto* failed = std::get_if<LoopbackCallback::Failed>(&request))
            complete(std::unexpected(SignInError::failed(failed->reason)));
    }

    // The reply goes whole, then the connection closes. A peer that does
    // not take it within a second loses it rather than hold the thread.
    static void answer(int fd, const std::string& reply) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        for (std::size_t sent = 0; sent < reply.size();) {
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    void complete(std::expected<std::string, SignInError> outcome) {
        if (!finish) return;
        Finish waiter = std::move(finish);
        finish = nullptr;
        accepting.cancel();
        if (listener >= 0) ::close(listener);
        listener = -1;
        if (timer) timer->invalidate();
        for (auto& [fd, connection] : connections) {
            connection.watch.cancel();
            ::close(fd);
        }
        connections.clear();
        waiter(std::move(outcome));
    }
};

LoopbackListener::LoopbackListener(std::shared_ptr<platform::Clock> clock)
    : loop_(platform::RunLoop::create("Kestrilo sign-in", std::move(clock))), state_(std::make_shared<State>()) {
    state_->loop = loop_;
    thread_ = platform::Thread::start("Kestrilo sign-in", platform::QualityOfService::standard,
                                      [loop = loop_] { loop->run(); });
}

LoopbackListener::~LoopbackListener() {
    // The state goes with the loop's last block, on the loop's thread.
    loop_->perform([state = std::move(state_)]() mutable { state.reset(); });
    loop_->stop();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void LoopbackListener::waitForCode(platform::Duration timeout, Ready ready, Finish finish) {
    loop_->perform([state = state_, timeout, ready = std::move(ready), finish = std::move(finish)]() mutable {
        state->start(timeout, std::move(ready), std::move(finish));
    });
}

void LoopbackListener::cancel() {
    loop_->perform([state = state_] { state->complete(std::unexpected(SignInError::cancelled())); });
}

}  // namespace kestrilo
