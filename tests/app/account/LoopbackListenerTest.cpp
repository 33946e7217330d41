// The sign-in listener with real sockets, and curl standing in for the
// browser that the account service sends back to it.
#include "app/account/LoopbackListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/runtime/ManualClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ForeignClient.h"
#include "tests/support/LoopbackListening.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<std::string, SignInError>;

// What the browser gets: status line, headers and page, as curl prints them.
std::string browse(std::uint16_t port, const std::string& pathAndQuery) {
    // -i puts the status line and headers ahead of the body, so a test can match the status with
    // starts_with and the page with ends_with. The 20-second limit turns a listener that never
    // answers into a failed expectation.
    return testing::runChild("/usr/bin/curl",
                             {"-s", "-i", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + pathAndQuery},
                             {})
        .output;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or an error occurs, so it blocks for as long as the listener keeps
// the connection open. An empty result means that nothing arrived before the end.
std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// The callbacks given to waitForCode may run on another thread, so outcomes are collected under
// mutex_ and announced through finished_. Every outcome is kept, which lets a test see that a wait
// ended exactly once.
class LoopbackListenerTest : public ::testing::Test {
protected:
    // Starts a wait and returns the port once the listener is ready.
    std::uint16_t start() {
        // ready lives on this stack and is captured by reference, so start() must not return
        // before the port has arrived; get() holds it here.
        std::promise<std::uint16_t> ready;
        listener_.waitForCode(
            std::chrono::seconds(300), [&ready](std::uint16_t port) { ready.set_value(port); },
            [this](Outcome outcome) {
                std::lock_guard lock(mutex_);
                outcomes_.push_back(std::move(outcome));
                // Only the first outcome fulfils the promise, since a second set_value would
                // throw; a surplus one shows up in outcomeCount() instead. The push comes first,
                // so outcome() finds an element once the future is ready.
                if (outcomes_.size() == 1) finished_.set_value();
            });
        auto future = ready.get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
    Outcome outcome() {
        EXPECT_EQ(finishedFuture_.wait_for(10s), std::future_status::ready);
        std::lock_guard lock(mutex_);
        return outcomes_.at(0);
    }
    bool finished() { return finishedFuture_.wait_for(0s) == std::future_status::ready; }
    std::size_t outcomeCount() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    LoopbackListener listener_{clock_};
    std::mutex mutex_;
    std::vector<Outcome> outcomes_;
    std::promise<void> finished_;
    // Must follow finished_, which its initialiser uses; get_future() may be called only once per
    // promise.
    std::future<void> finishedFuture_ = finished_.get_future();
};

TEST_F(LoopbackListenerTest, AnIconRequestIsNotFoundAndTheCallbackThenDeliversTheCode) {
    std::uint16_t port = start();
    std::string icon = browse(port, "/favicon.ico");
    EXPECT_TRUE(icon.starts_with("HTTP/1.1 404 Not Found\r\n")) << icon;
    // "Not found" is 9 bytes long.
    EXPECT_NE(icon.find("Content-Length: 9\r\n"), std::string::npos);
    EXPECT_TRUE(icon.ends_with("\r\n\r\nNot found"));
    EXPECT_FALSE(finished());

    std::string page = browse(port, "/auth/callback?code=one-time-code");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(page.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(page.find("<h1>You're signed in</h1>"), std::string::npos);
    // curl may have its page before the outcome is delivered, so this has to be a read that waits.
    EXPECT_EQ(outcome(), Outcome("one-time-code"));

    // The listener is gone, so a second callback finds nobody, and a late
    // cancel changes nothing.
    EXPECT_FALSE(testing::thisProcessListensOn(port));
    listener_.cancel();
    EXPECT_EQ(outcomeCount(), 1u);
}

TEST_F(LoopbackListenerTest, AFailureTheBrowserReportsEndsTheWaitWithItsPage) {
    // An error alone is the reason, as "denied" is. With both result and error, result wins, so
    // "in_use" is reported and not "x". With neither of them and no code, the reason is "no code".
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/auth/callback?error=denied", "denied", "<h1>Sign-in cancelled</h1>"},
        {"/auth/callback?result=in_use&error=x", "in_use", "<h1>Google account already in use</h1>"},
        {"/auth/callback", "no code", "<h1>Sign-in didn't work</h1>"},
    };
    for (const auto& [path, reason, heading] : cases) {
        auto clock = std::make_shared<platform::ManualClock>();
        LoopbackListener listener(clock);
        std::promise<std::uint16_t> ready;
        std::promise<Outcome> done;
        listener.waitForCode(
            300s, [&](std::uint16_t port) { ready.set_value(port); }, [&](Outcome o) { done.set_value(std::move(o)); });
        std::string page = browse(ready.get_future().get(), path);
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << path;
        EXPECT_NE(page.find(heading), std::string::npos) << page;
        auto future = done.get_future();
        // ASSERT rather than EXPECT, because get() on a future that never becomes ready would
        // block the whole run.
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << path;
        EXPECT_EQ(future.get(), Outcome(std::unexpected(SignInError::failed(reason)))) << path;
    }
}

TEST_F(LoopbackListenerTest, AnIdleEarlyConnectionDoesNotHoldUpTheCallbackWhichMayComeInPieces) {
    std::uint16_t port = start();
    int idle = connectTo(port);  // a browser's pre-connection that never sends
    ASSERT_GE(idle, 0);
    int pieces = connectTo(port);
    ASSERT_GE(pieces, 0);
    // Without TCP_NODELAY the kernel may hold back a small piece and join it to the next, and the
    // listener might then not see the request split.
    int noDelay = 1;
    ::setsockopt(pieces, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // The first cut falls inside the path, and the second piece ends its last header but lacks the
    // blank line, so the request is still incomplete after both.
    for (const char* piece : {"GET /auth/call", "back?code=pieced HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
        ASSERT_GT(::send(pieces, piece, std::strlen(piece), MSG_NOSIGNAL), 0);
        EXPECT_FALSE(finished());
    }
    // This completes "\r\n\r\n", the end of the headers, and only now may the listener answer.
    ASSERT_GT(::send(pieces, "\r\n", 2, MSG_NOSIGNAL), 0);
    std::string reply = readAll(pieces);
    ::close(pieces);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_EQ(outcome(), Outcome("pieced"));
    // The idle one is closed with the listener.
    EXPECT_EQ(readAll(idle), "");
    ::close(idle);
}

TEST_F(LoopbackListenerTest, AnOversizedRequestIsReadNoFurtherThanTheLimitAndTurnedAway) {
    std::uint16_t port = start();
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // 24 + 70000 = 70024 bytes. The listener may close before taking them all, so the send below
    // may fall short, and MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE.
    std::string junk = "GET /auth/callback?code=" + std::string(70000, 'a');  // no blank line, ever
    ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    std::string reply = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 80);
    // The junk names a code, yet a request that is turned away must not count as the callback.
    EXPECT_FALSE(finished());
    EXPECT_TRUE(browse(port, "/auth/callback?code=after").starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(outcome(), Outcome("after"));
}

TEST_F(LoopbackListenerTest, AnotherUsersCallbackIsClosedUnreadAndTheWaitGoesOn) {
    using testing::ForeignClient;
    if (!ForeignClient::possible()) GTEST_SKIP() << "only root can connect as another user";
    testing::TemporaryFolder data;
    // Set before start(), so that the refusals are logged under this folder, where the end of the
    // test reads them.
    testing::ScopedEnvironment dataFolder{"KESTRILO_DATA", data.path().string()};
    std::uint16_t port = start();
    for (int attempt = 0; attempt < 2; ++attempt) {
        ForeignClient stranger(port, "GET /auth/callback?code=stolen HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The request is complete and carries a code, so it is the connecting user that gets it
        // closed without a reply.
        EXPECT_EQ(stranger.finish(), ForeignClient::closedByPeer);
        EXPECT_EQ(stranger.received(), "");
    }
    EXPECT_FALSE(finished());
    EXPECT_TRUE(browse(port, "/auth/callback?code=mine").starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(outcome(), Outcome("mine"));
    // Two refusals leave a single line: the same uid is not logged again.
    EXPECT_EQ(testing::diagMessages(data.path()),
              std::vector<std::string>{"account: the sign-in listener REFUSED a connection of uid 65534"});
}

TEST_F(LoopbackListenerTest, TheTimeOutAndACancellationEachEndTheWaitOnce) {
    std::uint16_t port = start();
    // start() asks for 300 seconds: 299 leaves the wait open, and the further 1 ends it.
    clock_->advance(299s);
    browse(port, "/favicon.ico");  // a round trip through the loop after the jump
    EXPECT_FALSE(finished());
    clock_->advance(1s);
    EXPECT_EQ(outcome(), Outcome(std::unexpected(SignInError::timeout())));
    EXPECT_FALSE(testing::thisProcessListensOn(port));

    auto clock = std::make_shared<platform::ManualClock>();
    LoopbackListener cancelled(clock);
    std::promise<std::uint16_t> ready;
    std::promise<Outcome> done;
    cancelled.waitForCode(300s, [&](std::uint16_t p) { ready.set_value(p); }, [&](Outcome o) { done.set_value(std::move(o)); });
    ready.get_future().wait();
    // Cancelling from a second thread checks that the caller need not be the thread that began the
    // wait.
    std::thread([&] { cancelled.cancel(); }).join();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), Outcome(std::unexpected(SignInError::cancelled())));
    // A second outcome, from this cancel or from the clock passing 300 seconds, would call
    // set_value on a fulfilled promise and throw.
    cancelled.cancel();  // harmless
    clock->advance(301s);
}

}  // namespace
}  // namespace kestrilo
