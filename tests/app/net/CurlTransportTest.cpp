/*
 * Tests CurlTransport against small servers on the loopback address, each answering from a handler
 * or a fixed script. Most tests send through sendAndWait(), which turns the completion callback
 * into a return value: either a reply, whatever its status, or a TransportError whose kind is
 * checked. Where it matters what went over the wire, the test looks at the requests the server
 * recorded. The later tests cover how a transfer ends early, by cancellation or deadline, and the
 * check of who owns a loopback server before anything is sent to it.
 */
#include "app/net/CurlTransport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/DiagLog.h"
#include "tests/support/ForeignServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ScriptedHttpServer.h"

namespace kestrilo {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedRequest;
using namespace std::chrono_literals;

// ASSERT needs a function that returns void, so a URL that does not parse is recorded with EXPECT
// and an empty URL takes its place.
HTTPRequest requestFor(const std::string& method, const std::string& url,
                       std::map<std::string, std::string> headers = {}, std::optional<std::string> body = {}) {
    auto parsed = URL::parse(url);
    EXPECT_TRUE(parsed) << url;
    return HTTPRequest{method, parsed.value_or(URL()), std::move(headers), std::move(body)};
}

// Sends and waits for the completion; the waits are bounds for a broken
// transport, far beyond what a working one needs.
HTTPResult sendAndWait(HTTPTransport& transport, HTTPRequest request, Cancellation cancellation = {}) {
    // The completion may run on another thread; the promise carries its result over to the one
    // that waits here.
    std::promise<HTTPResult> promise;
    auto future = promise.get_future();
    transport.send(std::move(request), [&promise](HTTPResult result) { promise.set_value(std::move(result)); },
                   std::move(cancellation));
    if (future.wait_for(30s) != std::future_status::ready) {
        // Records the failure without leaving the function, which still has to return something.
        // The caller gets an error with default contents.
        ADD_FAILURE() << "no completion";
        return std::unexpected(TransportError{});
    }
    return future.get();
}

// A 404 or 500 is a reply and not an error: the transport reports errors only for exchanges that
// gave no usable reply. Header names are stored in lower case, and of two that differ only in case
// the first one received is kept, so "x-twice" gives "first".
TEST(CurlTransport, EveryStatusIsAReplyWithItsBodyAndLowerCaseHeaders) {
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {{200, "{\"ok\":true}"}, {204, ""}, {404, "missing"}, {500, "<html>oops</html>"}};
    for (const Case& c : cases) {
        ScriptedHttpServer server([&](const ScriptedRequest&) {
            return ScriptedHttpServer::reply(c.status, "Retry-After: 30\r\nX-Twice: first\r\nx-twice: second\r\n", c.body);
        });
        CurlTransport transport;
        auto result = sendAndWait(transport, requestFor("GET", server.url("/api/thing")));
        ASSERT_TRUE(result) << c.status << ": " << result.error().description;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        ASSERT_TRUE(result->header("retry-after"));
        EXPECT_EQ(*result->header("retry-after"), "30");
        ASSERT_TRUE(result->header("x-twice"));
        EXPECT_EQ(*result->header("x-twice"), "first");
        // The map itself is asked here and not header(), to show that no entry is kept under the
        // spelling the server used.
        EXPECT_FALSE(result->headers.contains("Retry-After"));
    }
}

// curl adds headers by itself unless told otherwise, such as a form Content-Type on a POST. The
// test looks at what the server received to see that a request without a body carries none of
// that.
TEST(CurlTransport, SendsTheCallersHeadersAndBodyAndNothingOfItsOwnOnABodilessRequest) {
    ScriptedHttpServer server([](const ScriptedRequest&) { return ScriptedHttpServer::reply(200, "", ""); });
    CurlTransport transport;
    // Each call waits for its reply before the next one starts, so the recorded requests stand in
    // this order and can be told apart by index.
    ASSERT_TRUE(sendAndWait(transport, requestFor("POST", server.url("/empty"), {{"x-kestrilo-client", "desktop"}})));
    ASSERT_TRUE(sendAndWait(transport, requestFor("GET", server.url("/get"))));
    ASSERT_TRUE(sendAndWait(transport, requestFor("PUT", server.url("/put"), {{"Content-Type", "application/json"}},
                                                  std::string(70000, 'x'))));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);

    EXPECT_EQ(requests[0].requestLine(), "POST /empty HTTP/1.1");
    EXPECT_EQ(requests[0].header("x-kestrilo-client"), "desktop");
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[0].body, "");

    EXPECT_EQ(requests[1].requestLine(), "GET /get HTTP/1.1");
    EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
    // A GET without a body must not announce one, not even of length 0.
    EXPECT_EQ(requests[1].header("Content-Length"), std::nullopt);

    // A large body goes without a "100-continue" round trip first.
    EXPECT_EQ(requests[2].requestLine(), "PUT /put HTTP/1.1");
    EXPECT_EQ(requests[2].header("Expect"), std::nullopt);
    EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[2].body, std::string(70000, 'x'));
}

// Both requests go through the same transport, since a cookie kept between transfers could show
// only there. The cookie's path is "/", so it would apply to the second URL too.
TEST(CurlTransport, NeverSendsACookieBack) {
    ScriptedHttpServer server([](const ScriptedRequest&) {
        return ScriptedHttpServer::reply(200, "Set-Cookie: session=abc; Path=/\r\n", "");
    });
    CurlTransport transport;
    ASSERT_TRUE(sendAndWait(transport, requestFor("GET", server.url("/one"))));
    ASSERT_TRUE(sendAndWait(transport, requestFor("GET", server.url("/two"))));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);
}

TEST(CurlTransport, AnAuthorizationHeaderDoesNotFollowARedirectToAnotherOrigin) {
    // Declared before `origin`, whose handler uses it, so it is also destroyed after it.
    ScriptedHttpServer elsewhere([](const ScriptedRequest&) { return ScriptedHttpServer::reply(200, "", "there"); });
    ScriptedHttpServer origin([&](const ScriptedRequest& request) {
        if (request.requestLine().starts_with("GET /away"))
            return ScriptedHttpServer::reply(302, "Location: " + elsewhere.url("/landed") + "\r\n", "");
        if (request.requestLine().starts_with("GET /near"))
            return ScriptedHttpServer::reply(302, "Location: /landed\r\n", "");
        return ScriptedHttpServer::reply(200, "", "here");
    });
    CurlTransport transport;
    std::map<std::string, std::string> auth{{"Authorization", "Bearer secret-token"}};

    auto away = sendAndWait(transport, requestFor("GET", origin.url("/away"), auth));
    ASSERT_TRUE(away);
    EXPECT_EQ(away->body, "there");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    // The redirect was followed, as the body "there" shows, but without the header.
    EXPECT_EQ(elsewhere.requests()[0].header("Authorization"), std::nullopt);

    auto near = sendAndWait(transport, requestFor("GET", origin.url("/near"), auth));
    ASSERT_TRUE(near);
    EXPECT_EQ(near->body, "here");
    // The last request here is the one to "/landed" that followed "/near". It stayed on the same
    // origin, so the header must still be there.
    EXPECT_EQ(origin.requests().back().header("Authorization"), "Bearer secret-token");
}

// The scheme is checked for the URL of the caller and again for the target of a redirect. The
// server below is reached by http and answers, yet its Location of "file:" ends the request with
// the same kind of error as a "file:" URL given directly.
TEST(CurlTransport, OnlyHttpAndHttpsAreSent) {
    ScriptedHttpServer server([](const ScriptedRequest&) {
        return ScriptedHttpServer::reply(302, "Location: file:///etc/passwd\r\n", "");
    });
    CurlTransport transport;
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto result = sendAndWait(transport, requestFor("GET", url));
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().kind, TransportError::Kind::unsupportedURL) << url;
    }
    // Nor does a redirect lead anywhere else.
    auto redirected = sendAndWait(transport, requestFor("GET", server.url("/")));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().kind, TransportError::Kind::unsupportedURL);
}

TEST(CurlTransport, FailuresWithoutAReply) {
    // The server in the block below is destroyed at the end of it, so its port number outlives it
    // and nothing listens there any more.
    int closedPort;
    {
        ScriptedHttpServer gone([](const ScriptedRequest&) { return std::nullopt; });
        closedPort = gone.port();
    }
    ScriptedHttpServer garbage([](const ScriptedRequest&) { return std::string("hello, this is not HTTP\r\n\r\n"); });
    ScriptedHttpServer huge([](const ScriptedRequest&) { return ScriptedHttpServer::reply(200, "", std::string(4096, 'x')); });
    // A handler that returns nullopt sends no reply, which leaves the client waiting until its
    // time-out.
    ScriptedHttpServer silent([](const ScriptedRequest&) { return std::nullopt; });

    struct Case {
        std::string url;
        TransportError::Kind kind;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", TransportError::Kind::cannotConnect},
        {garbage.url("/"), TransportError::Kind::badServerResponse},
        {huge.url("/"), TransportError::Kind::badServerResponse},
        {silent.url("/"), TransportError::Kind::timedOut},
    };
    // One second keeps the silent server's case short, and 1024 bounds the size of a reply: the
    // 4096 bytes from `huge` exceed it and count as a bad response, although the status is 200.
    CurlTransport transport(CurlTransport::Options{std::chrono::seconds(1), 1024});
    for (const Case& c : cases) {
        auto result = sendAndWait(transport, requestFor("GET", c.url));
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().kind, c.kind) << c.url << ": " << result.error().description;
    }
}

TEST(CurlTransport, ACancellationFromAnotherThreadEndsATransferInFlight) {
    std::promise<void> arrived;
    ScriptedHttpServer silent([&](const ScriptedRequest& request) {
        // The space after the path makes this match "/wait" alone. A promise can be set only once,
        // so a second match would throw in the handler.
        if (request.requestLine().starts_with("GET /wait ")) arrived.set_value();
        return std::nullopt;
    });
    CurlTransport transport;  // the idle time-out of 20 s is far away
    Cancellation cancellation;
    std::promise<HTTPResult> done;
    transport.send(requestFor("GET", silent.url("/wait")), [&](HTTPResult r) { done.set_value(std::move(r)); },
                   cancellation);
    // Cancels only after the server has the request, so the transfer is certain to be under way
    // and waiting for a reply.
    ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
    // The thread cancels through a copy of its own. Copies of a Cancellation share their state, so
    // the one handed to the transport sees it.
    std::thread([cancellation] { cancellation.cancel(); }).join();
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TransportError::Kind::cancelled);

    // A request cancelled before it is sent is never sent.
    Cancellation early;
    early.cancel();
    auto never = sendAndWait(transport, requestFor("GET", silent.url("/never")), early);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind, TransportError::Kind::cancelled);
    // The one request recorded is "/wait"; "/never" did not reach the server.
    EXPECT_EQ(silent.requests().size(), 1u);
}

// A peer on 127.0.0.1 that reads one request head and answers 2 bytes a
// second, never faster and never stopping, so that neither the idle time-out
// nor a low-speed limit ever sees it stall. `headFirst` sends the reply's head
// at once and trickles only the body.
class TrickleServer {
public:
    // Binds to port 0, so that the kernel picks a free port, and asks getsockname which one it
    // was. The thread starts last, when the port, the listener and the stop pipe are ready. After
    // a failure there is no thread, and the destructor copes with that and with descriptors still
    // at -1.
    explicit TrickleServer(bool headFirst) : headFirst_(headFirst) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot listen";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TrickleServer() {
        // Nobody reads this byte, so the pipe stays readable and every later wait() returns false
        // as well. The thread is joined before the descriptors are closed, as it may still be
        // polling them.
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }
    // The client went away before the whole reply was sent.
    std::future<void> abandoned() { return abandoned_.get_future(); }

private:
    // Waits up to `ms` for `fd`; false when the server is told to stop.
    bool wait(int fd, int ms) {
        // The stop pipe is polled along with `fd`. A time-out also returns true, so a caller with
        // a limit cannot tell from the result whether `fd` is ready; serve() polls again to find
        // out. With -1 there is no limit. A poll interrupted by a signal starts over with the full
        // time.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(fds, 2, ms) < 0 && errno == EINTR) {}
        return !fds[1].revents;
    }

    // Serves a single connection and then ends. If the client leaves or the server is stopped
    // before the request head is complete, `abandoned_` is not set, since no reply had begun.
    void serve() {
        if (!wait(listener_, -1)) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string head;
        char buffer[1024];
        // The head may come in several pieces, so they are gathered until the empty line that ends
        // it.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait(fd, -1)) return (void)::close(fd);
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return (void)::close(fd);
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string body(100'000, 'x');  // 14 hours at this pace
        const std::string replyHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        std::string pending = body;
        if (headFirst_) {
            (void)!::send(fd, replyHead.data(), replyHead.size(), MSG_NOSIGNAL);
        } else {
            // The head is 43 bytes long, so at this pace it takes over 21 seconds. A deadline of
            // 1.5 seconds therefore falls before the client has even seen the end of the headers.
            pending = replyHead + body;
        }
        for (std::size_t at = 0; at < pending.size(); ++at) {
            // One byte every half second; a close by the client shows as
            // readable (end of stream) or as a failed send.
            pollfd peer{fd, POLLIN | POLLRDHUP, 0};
            // wait() does the pacing: with a quiet client it returns true after half a second. The
            // second poll does not block and only asks whether the client has hung up in the
            // meantime.
            if (!wait(fd, 500) || ::poll(&peer, 1, 0) > 0) break;
            // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE sent
            // without it would end the whole test program.
            if (::send(fd, pending.data() + at, 1, MSG_NOSIGNAL) != 1) break;
        }
        // Comes after every way out of the loop, being told to stop included. The test therefore
        // has to wait for it while the server is still running, when a client that hung up is what
        // ends the loop.
        abandoned_.set_value();
        ::close(fd);
    }

    bool headFirst_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    // get_future() may be called only once on a promise, so abandoned() can be asked for only once
    // per server.
    std::promise<void> abandoned_;
};

TEST(CurlTransport, AReplyThatTricklesEndsAtTheRequestDeadline) {
    // Once the deadline falls while the head is still arriving, once while the body is; about
    // three bytes have trickled in by then. Both have to end as a time-out, and the 200 already
    // received in the second run must not pass for a reply.
    for (bool headFirst : {false, true}) {
        TrickleServer server(headFirst);
        // The idle time-out (20 s) is never reached by a peer that sends
        // something every half second: only the deadline can end this.
        CurlTransport transport(
            CurlTransport::Options{.requestTimeout = std::chrono::milliseconds(1500)});
        auto result = sendAndWait(transport, requestFor("GET", server.url()));
        ASSERT_FALSE(result) << headFirst;
        EXPECT_EQ(result.error().kind, TransportError::Kind::timedOut) << headFirst << ": " << result.error().description;
        // The transfer was given up, not left running behind the answer.
        auto gone = server.abandoned();
        // The transport is still alive here, so the connection was closed because the transfer
        // ended and not because the transport was destroyed.
        EXPECT_EQ(gone.wait_for(20s), std::future_status::ready) << headFirst;
    }
}

// A loopback server of another user (as the kernel would answer, stood in
// for here) is sent nothing, not even through a redirect from our own; the
// request fails as at a closed port, and the log says why.
TEST(CurlTransport, APlainHttpServerOnThisMachineIsSentNothingUnlessItIsOurUsers) {
    testing::TemporaryFolder data;
    testing::ScopedEnvironment folder("KESTRILO_DATA", data.path().string());
    ScriptedHttpServer theirs([](const ScriptedRequest&) { return ScriptedHttpServer::reply(200, "", "theirs"); });
    // "/away" sends the client on to the other server, so the first hop passes the check and the
    // second one has to be stopped.
    ScriptedHttpServer ours([&](const ScriptedRequest& request) {
        if (request.requestLine().starts_with("GET /away"))
            return ScriptedHttpServer::reply(302, "Location: " + theirs.url("/landed") + "\r\n", "");
        return ScriptedHttpServer::reply(200, "", "ours");
    });
    const std::string at = "127.0.0.1:" + std::to_string(theirs.port());
    struct Case {
        const char* what;
        // An owner that is not known is treated like a stranger: nullopt is refused just as uid
        // 4242 is, only with another reason in the log.
        std::optional<std::uint32_t> owner;  // of `theirs`
        std::string area;
        std::string path;  // on `ours`, or empty: on `theirs`
        std::string line;  // the one log line; empty: none, and the reply is `theirs`'
    };
    const Case cases[] = {
        {"another user's", 4242u, "account", "", "account: REFUSED the server at " + at + ": it belongs to uid 4242"},
        {"one whose owner cannot be told", std::nullopt, "update", "",
         "update: REFUSED the server at " + at + ": its owner cannot be told"},
        {"another user's through a redirect from ours", 4242u, "account", "/away",
         "account: REFUSED the server at " + at + ": it belongs to uid 4242"},
        {"our own", platform::SocketPeer::ownUid(), "account", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The servers and the log folder are shared by all cases, so the log is removed and the
        // requests to `theirs` are counted before each one.
        std::filesystem::remove(data.path() / "diag.log");
        const auto theirsBefore = theirs.requests().size();
        CurlTransport transport(CurlTransport::Options{
            .area = c.area, .serverOwner = [&](const LoopbackServerCheck::Connection& connection) {
                EXPECT_EQ(connection.serverAddress, "127.0.0.1");
                // Stands in for the kernel's answer. Only the port of `theirs` gets the owner of
                // the case; any other server counts as our own, or the redirect case would be
                // refused at its first hop.
                return connection.serverPort == theirs.port() ? c.owner : platform::SocketPeer::ownUid();
            }});
        auto result = sendAndWait(transport, requestFor("GET", c.path.empty() ? theirs.url("/settings") : ours.url(c.path),
                                                        {{"Authorization", "Bearer secret-token"}}));
        if (c.line.empty()) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->body, "theirs");
            EXPECT_EQ(testing::diagMessages(data.path()), std::vector<std::string>{});
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TransportError::Kind::cannotConnect) << result.error().description;
        // Not even a request line arrived, so the Authorization header did not get there either.
        EXPECT_EQ(theirs.requests().size(), theirsBefore);
        EXPECT_EQ(testing::diagMessages(data.path()), std::vector<std::string>{c.line});
    }
}

// The same with a real server of another user and the kernel's answer.
TEST(CurlTransport, AServerOfAnotherUserOnALoopbackPortGetsNoByte) {
    if (!testing::ForeignServer::possible()) GTEST_SKIP() << "only root can serve as another user";
    testing::TemporaryFolder data;
    testing::ScopedEnvironment folder("KESTRILO_DATA", data.path().string());
    // The reply is complete and valid, so a request that did get through would succeed and fail
    // the test below.
    testing::ForeignServer theirs("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    ASSERT_NE(theirs.port(), 0);
    // Built with default options: no owner is supplied by the test, and the log line expected
    // below begins with "account" although no area is given.
    CurlTransport transport;
    auto result = sendAndWait(transport, requestFor("PUT", theirs.base() + "api/settings",
                                                    {{"Authorization", "Bearer secret-token"}}, std::string("{}")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TransportError::Kind::cannotConnect);
    // Empty although the request had a token and a body to send: the refusal comes before the
    // first byte.
    EXPECT_EQ(theirs.received(), "");
    EXPECT_EQ(testing::diagMessages(data.path()),
              std::vector<std::string>{"account: REFUSED the server at 127.0.0.1:" + std::to_string(theirs.port()) +
                                       ": it belongs to uid 65534"});
}

TEST(CurlTransport, ManyCallsFromManyThreadsAtOnce) {
    // Echoes the request line, so a reply handed to the wrong caller shows in its body: thread 3
    // accepts only "GET /n3 HTTP/1.1".
    ScriptedHttpServer server([](const ScriptedRequest& request) {
        return ScriptedHttpServer::reply(200, "", request.requestLine());
    });
    CurlTransport transport;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto result = sendAndWait(transport, requestFor("GET", server.url("/n" + std::to_string(i))));
            if (result && result->body == "GET /n" + std::to_string(i) + " HTTP/1.1") ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 8);
}

}  // namespace
}  // namespace kestrilo
