// The settings window's web host over real sockets: what a browser, another
// local program or a foreign web site gets from it.
#include "app/shell/LoopbackWebHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/shell/BridgeProof.h"
#include "platform/runtime/ManualClock.h"
#include "tests/support/BuildPace.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ForeignClient.h"
#include "tests/support/ForeignFlood.h"
#include "tests/support/LoopbackListening.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SourceRoot.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using testing::diagMessages;
using testing::ForeignClient;
using testing::TemporaryFolder;

// `receiveBuffer`: the client's receive buffer, set before it connects so
// that the window it offers stays that small.
int connectTo(std::uint16_t port, std::optional<int> receiveBuffer = std::nullopt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;

    [[nodiscard]] std::string header(std::string_view name) const {
        const std::string key = "\r\n" + std::string(name) + ": ";
        const auto at = head.find(key);
        if (at == std::string::npos) return "";
        const auto start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Sends `request` as it stands and reads one response: the head, then as
// many body bytes as Content-Length says (or up to the close).
RawResponse rawExchange(std::uint16_t port, const std::string& request) {
    RawResponse response;
    const int fd = connectTo(port);
    if (fd < 0) return response;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = std::string::npos;
    for (;;) {
        if (headEnd != std::string::npos && wanted != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            response.head = data.substr(0, headEnd + 2);
            const std::string length = response.header("Content-Length");
            wanted = length.empty() ? (response.head.find(" 101 ") != std::string::npos ? 0 : std::string::npos)
                                    : std::stoul(length);
        }
    }
    ::close(fd);
    if (headEnd == std::string::npos) return response;
    response.status = std::stoi(response.head.substr(9, 3));
    response.body = data.substr(headEnd + 4);
    return response;
}

// One kept-alive connection that reads each response as a browser does:
// the head, then exactly as many body bytes as its Content-Length says; what
// follows is the start of the next response.
class KeptAliveClient {
public:
    explicit KeptAliveClient(std::uint16_t port) : fd_(connectTo(port)) {}
    ~KeptAliveClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeptAliveClient(const KeptAliveClient&) = delete;
    KeptAliveClient& operator=(const KeptAliveClient&) = delete;

    // The requests of `targets` sent in one go, then their responses read in order.
    std::vector<RawResponse> get(const std::vector<std::string>& targets, const std::string& hostHeader) {
        std::string requests;
        for (const auto& target : targets) requests += "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n";
        for (std::size_t sent = 0; sent < requests.size();) {
            const ssize_t n = ::send(fd_, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return {};
            sent += static_cast<std::size_t>(n);
        }
        std::vector<RawResponse> responses;
        for (std::size_t i = 0; i < targets.size(); ++i) responses.push_back(next());
        return responses;
    }

private:
    RawResponse next() {
        RawResponse response;
        std::size_t headEnd;
        while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return response;
        }
        response.head = pending_.substr(0, headEnd + 2);
        // Whatever stands where a response should start is reported as it is.
        if (!response.head.starts_with("HTTP/1.1 ")) {
            response.head = pending_;
            return response;
        }
        const std::string length = response.header("Content-Length");
        if (length.empty()) {
            // No length: nothing of a body can be framed, and the head is taken.
            response.status = std::stoi(response.head.substr(9, 3));
            pending_.erase(0, headEnd + 4);
            return response;
        }
        const std::size_t wanted = std::stoul(length);
        while (pending_.size() < headEnd + 4 + wanted) {
            if (!fill()) return response;
        }
        response.status = std::stoi(response.head.substr(9, 3));
        response.body = pending_.substr(headEnd + 4, wanted);
        pending_.erase(0, headEnd + 4 + wanted);
        return response;
    }

    bool fill() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string pending_;
};

// Waits, without sleeping, for the host's events (they come on its thread).
class EventLog {
public:
    LoopbackWebHost::Events events() {
        return {
            .message = [this](std::string text) { add("message " + text); },
            .connected = [this] { add("connected"); },
            .disconnected = [this] { add("disconnected"); },
        };
    }
    // True when `count` events have arrived within a generous time.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class LoopbackWebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeFile(folder / "wwwroot/index.html", "<!doctype html><title>k</title>");
        testing::writeFile(folder / "wwwroot/app.js", "export {}");
        testing::writeFile(folder / "outside.txt", "outside");
        host = start();
        ASSERT_TRUE(host);
        port = host->port();
    }

    std::unique_ptr<LoopbackWebHost> start(LoopbackWebHost::Limits limits = {}) {
        auto started = LoopbackWebHost::start(SchemeHandler(folder / "wwwroot"), log.events(), clock, limits);
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        return started ? std::move(*started) : nullptr;
    }

    std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port); }

    RawResponse get(const std::string& target, const std::string& extra = "") {
        return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\n" + extra +
                                  "Connection: close\r\n\r\n");
    }

    // The secret path prefix, learnt the way a browser learns it.
    std::string secretPrefix() {
        const std::string open = host->openAddress();
        const RawResponse r = get(open.substr(host->origin().size()));
        EXPECT_EQ(r.status, 303);
        const std::string location = r.header("Location");
        EXPECT_TRUE(location.ends_with("/index.html")) << location;
        return location.substr(0, location.size() - std::string("index.html").size());
    }

    std::string upgradeRequest(const std::string& target, const std::string& origin) {
        return "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader() +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
    }

    using Bridge = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    static constexpr std::string_view nonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    // A real WebSocket client on the page's bridge, with the page's Origin
    // and `nonce`; answers the host's first message.
    std::string openBridge(Bridge& ws, const std::string& prefix, std::optional<int> receiveBuffer = std::nullopt,
                           std::string_view withNonce = nonce) {
        namespace beast = boost::beast;
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        if (receiveBuffer) ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(*receiveBuffer));
        ws.set_option(beast::websocket::stream_base::decorator(
            [origin = host->origin()](beast::websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
        ws.handshake(hostHeader(), prefix + "bridge?nonce=" + std::string(withNonce));
        beast::flat_buffer buffer;
        ws.read(buffer);
        const std::string first = beast::buffers_to_string(buffer.data());
        EXPECT_TRUE(first.starts_with(R"({"type":"proof","proof":")")) << first;
        return first;
    }

    boost::asio::io_context io;
    TemporaryFolder folder;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    EventLog log;
    std::unique_ptr<LoopbackWebHost> host;
    std::uint16_t port = 0;
};

TEST_F(LoopbackWebHostTest, TheHostHeaderMustNameTheLoopbackAddressAndPort) {
    const std::string prefix = secretPrefix();
    const std::pair<std::string, int> cases[] = {
        {"Host: " + hostHeader() + "\r\n", 200},
        {"Host: localhost:" + std::to_string(port) + "\r\n", 421},
        {"Host: 127.0.0.1\r\n", 421},
        {"Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", 421},
        {"Host: attacker.example:" + std::to_string(port) + "\r\n", 421},
        {"", 421},
    };
    for (const auto& [hostLine, status] : cases) {
        const RawResponse r =
            rawExchange(port, "GET " + prefix + "index.html HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n");
        EXPECT_EQ(r.status, status) << hostLine;
    }
}

TEST_F(LoopbackWebHostTest, EveryFileLiesUnderTheSecret) {
    const std::string prefix = secretPrefix();
    ASSERT_EQ(prefix.size(), 1 + 64 + 1u);
    std::string wrong = prefix;
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    const std::pair<std::string, int> cases[] = {
        {prefix + "index.html", 200},
        {prefix, 200},
        {prefix + "app.js", 200},
        {"/index.html", 403},
        {"/", 403},
        {wrong + "index.html", 403},
        {prefix.substr(0, prefix.size() - 1), 403},
        {prefix.substr(0, prefix.size() - 2) + "/index.html", 403},
        {prefix + "../outside.txt", 404},
        {prefix + "%2e%2e/outside.txt", 404},
        {prefix + "..%2foutside.txt", 404},
        {prefix + "missing.css", 404},
    };
    for (const auto& [target, status] : cases) EXPECT_EQ(get(target).status, status) << target;
}

TEST_F(LoopbackWebHostTest, AnswersCarryTheFileHeadersAndTheProtectiveOnes) {
    const std::string prefix = secretPrefix();
    for (const std::string& target : {prefix + "index.html", prefix + "missing", std::string("/nothing")}) {
        const RawResponse r = get(target);
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << target;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << target;
        EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << target;
        const std::string policy = r.header("Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    }
    const RawResponse page = get(prefix + "index.html");
    EXPECT_EQ(page.body, "<!doctype html><title>k</title>");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    const RawResponse missing = get(prefix + "missing");
    EXPECT_EQ(missing.body, "Not found");
}

// A browser reads as many bytes as the length says and takes what follows
// for the next response on the connection: each response's length must be
// the one of the body sent, index.html (which the host fills with its key)
// included.
TEST_F(LoopbackWebHostTest, EveryFileOfThePageIsFramedByTheLengthOfTheBodySent) {
    TemporaryFolder data;
    testing::ScopedEnvironment dataFolder{"KESTRILO_DATA", data.path().string()};
    const std::filesystem::path page = std::filesystem::path(testing::sourceRoot()) / "resources/wwwroot";
    host = LoopbackWebHost::start(SchemeHandler(page), log.events(), clock).value();
    port = host->port();
    const std::string prefix = secretPrefix();

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(page)) {
        if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(page).generic_string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_TRUE(std::ranges::find(files, "index.html") != files.end());
    std::vector<std::string> targets;
    for (const auto& file : files) targets.push_back(prefix + file);
    // Then the page by its folder's address, a file that is not there, and
    // a refusal (which ends the connection).
    targets.push_back(prefix);
    targets.push_back(prefix + "missing.css");
    targets.push_back("/index.html");

    KeptAliveClient client(port);
    const std::vector<RawResponse> responses = client.get(targets, hostHeader());
    ASSERT_EQ(responses.size(), targets.size());
    const std::string marker(BridgeProof::keyMarker.substr(0, BridgeProof::keyMarker.size() - 2));
    auto withoutKey = [&](std::string body) {
        if (const auto at = body.find(marker); at != std::string::npos) body.erase(at + marker.size(), 64);
        return body;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(responses[i].status, 200) << files[i] << ": " << responses[i].head.substr(0, 80);
        EXPECT_EQ(responses[i].header("Content-Length"), std::to_string(responses[i].body.size())) << files[i];
        EXPECT_EQ(withoutKey(responses[i].body), testing::readFile(page / files[i]).value()) << files[i];
    }
    const RawResponse& index = responses[std::ranges::find(files, "index.html") - files.begin()];
    // The last sentence of the notice that Kestrilo has gone, and the end of the page.
    EXPECT_NE(index.body.find("shows its status menu, <strong>Open Kestrilo…</strong>.</p>"), std::string::npos);
    EXPECT_TRUE(index.body.ends_with("</html>\n"));
    EXPECT_EQ(responses[files.size()].body, index.body);
    EXPECT_EQ(responses[files.size() + 1].status, 404);
    EXPECT_EQ(responses[files.size() + 1].body, "Not found");
    EXPECT_EQ(responses[files.size() + 2].status, 403);
}

TEST_F(LoopbackWebHostTest, AOneTimeAddressWorksOnceAndOnlyForThirtySeconds) {
    const std::string path = host->openAddress().substr(host->origin().size());
    const RawResponse first = get(path);
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(first.header("Set-Cookie"), "");
    EXPECT_EQ(get(path).status, 403);

    const std::string late = host->openAddress().substr(host->origin().size());
    const std::string inTime = host->openAddress().substr(host->origin().size());
    clock->advance(std::chrono::seconds(29));
    EXPECT_EQ(get(inTime).status, 303);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(get(late).status, 403);
    EXPECT_EQ(get("/open/").status, 403);
    EXPECT_EQ(get("/open/0123").status, 403);
}

TEST_F(LoopbackWebHostTest, AUsedAddressAnswersThePageThatSaysHowToGetANewOne) {
    const std::string path = host->openAddress().substr(host->origin().size());
    const std::string used = get(path).header("Location");
    const std::string secret = used.substr(1, used.find('/', 1) - 1);
    ASSERT_FALSE(secret.empty());

    // Without the page in the folder, the bare refusal.
    EXPECT_EQ(get(path).body, "Forbidden");
    testing::writeFile(folder / "wwwroot/used-address.html", "<!doctype html><p>used: Open Kestrilo…</p>");
    for (const std::string& target : {path, std::string("/open/0123")}) {
        const RawResponse r = get(target);
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, "<!doctype html><p>used: Open Kestrilo…</p>") << target;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        // It loads nothing, so its own look is all it may have.
        const std::string policy = r.header("Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        EXPECT_EQ(r.head.find(secret), std::string::npos);
        EXPECT_EQ(r.body.find(secret), std::string::npos);
    }
}

TEST_F(LoopbackWebHostTest, TheBridgeNeedsTheSecretAndTheOriginAndIsHeldOnce) {
    const std::string prefix = secretPrefix();
    const std::string origin = host->origin();
    const std::string bridge = prefix + "bridge?nonce=" + std::string(nonce);
    const std::pair<std::pair<std::string, std::string>, int> refused[] = {
        {{bridge, ""}, 403},
        {{bridge, "http://localhost:" + std::to_string(port)}, 403},
        {{bridge, "https://attacker.example"}, 403},
        {{bridge, "null"}, 403},
        {{"/bridge?nonce=" + std::string(nonce), origin}, 403},
        {{prefix + "index.html", origin}, 403},
        // Without a nonce of its own the host could prove nothing to the page.
        {{prefix + "bridge", origin}, 403},
        {{prefix + "bridge?", origin}, 403},
        {{prefix + "bridge?nonce=0123456789abcdef", origin}, 403},
        {{prefix + "bridge?nonce=" + std::string(nonce.size(), 'g'), origin}, 403},
        {{prefix + "bridge?nonce=" + std::string(200, 'a'), origin}, 403},
        {{prefix + "bridge?page=1&nonce=" + std::string(nonce), origin}, 403},
        {{prefix + "bridgework?nonce=" + std::string(nonce), origin}, 403},
    };
    for (const auto& [request, status] : refused) {
        EXPECT_EQ(rawExchange(port, upgradeRequest(request.first, request.second)).status, status)
            << request.first << " " << request.second;
    }
    EXPECT_FALSE(host->bridgeConnected());

    // A real WebSocket client holds the bridge; a second one is refused.
    namespace beast = boost::beast;
    Bridge ws(io);
    openBridge(ws, prefix);
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(host->bridgeConnected());
    EXPECT_EQ(rawExchange(port, upgradeRequest(bridge, origin)).status, 409);

    ws.write(boost::asio::buffer(std::string(R"({"type":"ready"})")));
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_TRUE(host->send(R"({"type":"window","maximized":false})"));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"window","maximized":false})");

    ws.close(beast::websocket::close_code::normal);
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"connected", R"(message {"type":"ready"})", "disconnected"}));
    EXPECT_FALSE(host->send("{}"));
    EXPECT_EQ(rawExchange(port, upgradeRequest(bridge, origin)).status, 101);
}

TEST_F(LoopbackWebHostTest, TheFirstMessageOnEachBridgeProvesThatTheHostHoldsTheKeyOfItsPage) {
    testing::writeFile(folder / "wwwroot/index.html",
                       R"(<!doctype html><meta name="kestrilo-bridge-key" content=""><title>k</title>)");
    const std::string marker = R"(<meta name="kestrilo-bridge-key" content=")";
    auto servedKey = [&](const std::string& prefix) {
        const RawResponse page = get(prefix + "index.html");
        const std::string& served = page.body;
        EXPECT_TRUE(served.starts_with("<!doctype html>" + marker)) << served;
        // The whole page, its key included: a browser reads no further than the length said.
        EXPECT_TRUE(served.ends_with("<title>k</title>")) << served;
        EXPECT_EQ(page.header("Content-Length"), std::to_string(served.size()));
        const auto from = served.find(marker) + marker.size();
        return served.substr(from, served.find('"', from) - from);
    };
    const std::string prefix = secretPrefix();
    const std::string key = servedKey(prefix);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    // Only the page carries it.
    EXPECT_EQ(get(prefix + "app.js").body, "export {}");
    EXPECT_EQ(prefix.find(key), std::string::npos);

    // Each connection is proved over its own nonce, so no proof seen once
    // proves another connection.
    const std::string otherNonce(64, 'f');
    std::vector<std::string> proofs;
    for (std::string_view each : {nonce, std::string_view(otherNonce)}) {
        Bridge ws(io);
        proofs.push_back(openBridge(ws, prefix, std::nullopt, each));
        EXPECT_EQ(proofs.back(), BridgeProof::proofMessage(key, each));
        EXPECT_EQ(proofs.back().find(key), std::string::npos);
        ws.close(boost::beast::websocket::close_code::normal);
        ASSERT_TRUE(log.waitFor(2 * proofs.size()));
    }
    EXPECT_NE(proofs[0], proofs[1]);

    // Another window's host has a key of its own.
    host = start();
    port = host->port();
    EXPECT_NE(servedKey(secretPrefix()), key);
}

TEST_F(LoopbackWebHostTest, StoppingTellsThePageGoodbyeAfterWhatWasQueued) {
    namespace beast = boost::beast;
    const std::string prefix = secretPrefix();
    Bridge ws(io);
    openBridge(ws, prefix);
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(host->send(R"({"type":"status"})"));
    std::thread stopping([&] { host->stop(); });
    std::vector<std::string> received;
    beast::error_code error;
    while (!error) {
        beast::flat_buffer buffer;
        ws.read(buffer, error);
        if (!error) received.push_back(beast::buffers_to_string(buffer.data()));
    }
    stopping.join();
    EXPECT_EQ(error, beast::websocket::error::closed) << error.message();
    EXPECT_EQ(ws.reason().code, beast::websocket::close_code::going_away);
    EXPECT_EQ(received, (std::vector<std::string>{R"({"type":"status"})", std::string(BridgeProof::goodbyeMessage)}));
}

TEST_F(LoopbackWebHostTest, APageThatTakesNothingDoesNotHoldUpTheStop) {
    LoopbackWebHost::Limits limits;
    limits.goodbyeTime = std::chrono::milliseconds(50);
    host = start(limits);
    port = host->port();
    const std::string prefix = secretPrefix();
    Bridge ws(io);
    openBridge(ws, prefix, 4096);
    ASSERT_TRUE(log.waitFor(1));
    const std::string message = R"({"type":"gesture","pad":")" + std::string(8000, 'x') + R"("})";
    for (int i = 0; i < 100; ++i) host->send(message);
    host->stop();
    EXPECT_FALSE(host->bridgeConnected());
}

TEST_F(LoopbackWebHostTest, OversizedRequestsAndOtherMethodsAreRefused) {
    const std::string prefix = secretPrefix();
    const RawResponse huge = get(prefix + "index.html", "X-Filler: " + std::string(20000, 'x') + "\r\n");
    EXPECT_EQ(huge.status, 431);
    const RawResponse body =
        rawExchange(port, "POST " + prefix + "index.html HTTP/1.1\r\nHost: " + hostHeader() +
                           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(body.status, 413);
    const RawResponse garbage = rawExchange(port, "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.status, 400);
    EXPECT_EQ(get(prefix + "index.html").status, 200);
}

TEST_F(LoopbackWebHostTest, APageMessageBeyondTheLimitClosesTheBridge) {
    host.reset();
    host = start({.maxHeadBytes = 16 * 1024, .maxMessageBytes = 1024, .maxOutboundBytes = 4096, .maxConnections = 8});
    port = host->port();
    const std::string prefix = secretPrefix();

    Bridge ws(io);
    openBridge(ws, prefix);
    ws.write(boost::asio::buffer(std::string(2000, 'x')));
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"connected", "disconnected"}));
}

TEST_F(LoopbackWebHostTest, APageThatDoesNotReadLosesTheBridge) {
    host.reset();
    host = start({.maxHeadBytes = 16 * 1024, .maxMessageBytes = 1024, .maxOutboundBytes = 64 * 1024, .maxConnections = 8});
    port = host->port();
    const std::string prefix = secretPrefix();

    // A small receive buffer, never read: the host's writes soon stall.
    Bridge ws(io);
    openBridge(ws, prefix, 4096);
    ASSERT_TRUE(log.waitFor(1));
    const std::string message = R"({"type":"gesture","pad":")" + std::string(8000, 'x') + R"("})";
    for (int i = 0; i < 20000 && host->bridgeConnected(); ++i) host->send(message);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.lines().back(), "disconnected");
}

// A client that holds a connection open and sends what it is told, for the
// slow and idle clients another local program may keep.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::optional<int> receiveBuffer = std::nullopt)
        : fd_(connectTo(port, receiveBuffer)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The host has not closed it (nothing to read, no end of stream).
    [[nodiscard]] bool open() const {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // The first `count` bytes of what the host sends.
    [[nodiscard]] std::string receive(std::size_t count) const {
        std::string bytes(count, '\0');
        const ssize_t n = ::recv(fd_, bytes.data(), count, MSG_WAITALL);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }
    // Waits for the host to close it; the bound only stops a broken test.
    [[nodiscard]] bool closedByHost() const {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20'000) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    // Waits until there is something to read or the host has closed it.
    [[nodiscard]] bool heardFrom() const {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 20'000) > 0;
    }
    // The host has reset it (a reply it never took is thrown away), without
    // reading what was still on its way; `wait` bounds only a broken test.
    [[nodiscard]] bool resetByHost(int waitMilliseconds = 20'000) const {
        pollfd p{fd_, 0, 0};
        return ::poll(&p, 1, waitMilliseconds) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }

private:
    int fd_;
};

TEST_F(LoopbackWebHostTest, ThePageIsServedWhileManySlowAndIdleClientsHoldConnections) {
    const std::string prefix = secretPrefix();
    // Every other one has begun a head and stalls, the rest never send.
    std::vector<RawClient> slow;
    for (int i = 0; i < 200; ++i) {
        slow.emplace_back(port);
        ASSERT_TRUE(slow.back().connected()) << i;
        if (i % 2 == 0) slow.back().send("G");
    }
    // The clock stands still: no deadline helps here, only the places given up.
    const RawResponse page = get(prefix + "index.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<!doctype html><title>k</title>");

    // The newcomers took the places of those that had waited longest; the
    // latest 31 slow ones and the page request filled the 32.
    const std::size_t kept = 31;
    for (std::size_t i = 0; i < slow.size() - kept; ++i) EXPECT_TRUE(slow[i].closedByHost()) << i;
    for (std::size_t i = slow.size() - kept; i < slow.size(); ++i) EXPECT_TRUE(slow[i].open()) << i;
}

TEST_F(LoopbackWebHostTest, TheBridgeIsNeverTheConnectionThatMakesRoom) {
    host.reset();
    host = start({.maxConnections = 4});
    port = host->port();
    const std::string prefix = secretPrefix();
    Bridge ws(io);
    openBridge(ws, prefix);
    ASSERT_TRUE(log.waitFor(1));

    std::vector<RawClient> idle;
    for (int i = 0; i < 10; ++i) idle.emplace_back(port);
    ASSERT_EQ(get(prefix + "index.html").status, 200);
    EXPECT_TRUE(idle.front().closedByHost());

    ASSERT_TRUE(host->send(R"({"type":"window","maximized":true})"));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"type":"window","maximized":true})");
    EXPECT_TRUE(host->bridgeConnected());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"connected"});
}

TEST_F(LoopbackWebHostTest, AHeadMustEndWithinSecondsOfItsFirstByteAndAnIdleConnectionWithinThirty) {
    const std::string prefix = secretPrefix();
    RawClient stalled(port);
    RawClient trickling(port);
    RawClient idle(port);
    RawClient finishing(port);
    stalled.send("GET / HT");
    trickling.send("G");
    finishing.send("GET " + prefix + "index.html HTTP/1.1\r\n");
    // Each answer below comes after the host has taken in everything sent
    // and every jump of the clock before it: one thread serves in order.
    auto settled = [&] { ASSERT_EQ(get(prefix + "index.html").status, 200); };
    settled();

    const std::string rest = "ET " + prefix + "index.html HTTP/1.1\r\nHost: " + hostHeader() + "\r\n";
    for (int second = 1; second <= 4; ++second) {
        clock->advance(std::chrono::seconds(1));
        trickling.send(rest.substr(static_cast<std::size_t>(second - 1), 1));
    }
    settled();
    EXPECT_TRUE(stalled.open());
    EXPECT_TRUE(trickling.open());
    // A head completed in time is answered.
    finishing.send("Host: " + hostHeader() + "\r\nConnection: close\r\n\r\n");
    settled();

    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(stalled.closedByHost());
    EXPECT_TRUE(trickling.closedByHost());  // a byte a second does not keep it
    settled();
    EXPECT_TRUE(idle.open());
    EXPECT_EQ(finishing.receive(12), "HTTP/1.1 200");

    clock->advance(std::chrono::seconds(24));
    settled();
    EXPECT_TRUE(idle.open());
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(idle.closedByHost());
}

TEST_F(LoopbackWebHostTest, AnotherUsersConnectionIsClosedWithoutAByteAndTakesNothing) {
    if (!ForeignClient::possible()) GTEST_SKIP() << "only root can connect as another user";
    TemporaryFolder data;
    testing::ScopedEnvironment dataFolder{"KESTRILO_DATA", data.path().string()};
    host.reset();
    host = start({.maxConnections = 2});
    port = host->port();
    // Our own idle clients fill every place.
    RawClient first(port);
    RawClient second(port);

    const std::string path = host->openAddress().substr(host->origin().size());
    const std::string requests[] = {
        "",
        "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\nConnection: close\r\n\r\n",
    };
    for (const std::string& request : requests) {
        ForeignClient stranger(port, request);
        EXPECT_EQ(stranger.finish(), ForeignClient::closedByPeer) << request;
        EXPECT_EQ(stranger.received(), "") << request;
    }
    // Neither took a place nor the address: both of ours are still there,
    // and the address still leads the owner to the page.
    EXPECT_TRUE(first.open());
    EXPECT_TRUE(second.open());
    EXPECT_EQ(get(path).status, 303);
    EXPECT_EQ(diagMessages(data.path()), std::vector<std::string>{"page: REFUSED a connection of uid 65534"});
}

TEST_F(LoopbackWebHostTest, AnotherUsersFloodOfConnectionsCostsTheOwnerNothingTheyWouldNotice) {
    if (!ForeignClient::possible()) GTEST_SKIP() << "only root can connect as another user";
    TemporaryFolder data;
    testing::ScopedEnvironment dataFolder{"KESTRILO_DATA", data.path().string()};
    host.reset();
    host = start();
    port = host->port();
    using Clock = std::chrono::steady_clock;

    // What the owner does: open the page through a fresh one-time address,
    // and ask for one of its files; each on a connection of its own.
    std::string prefix;
    auto openPage = [&] {
        const auto began = Clock::now();
        const RawResponse redirect = get(host->openAddress().substr(host->origin().size()));
        EXPECT_EQ(redirect.status, 303);
        prefix = redirect.header("Location");
        prefix.resize(prefix.size() - std::string("index.html").size());
        EXPECT_EQ(get(prefix + "index.html").status, 200);
        return Clock::now() - began;
    };
    auto request = [&] {
        const auto began = Clock::now();
        EXPECT_EQ(get(prefix + "app.js").status, 200);
        return Clock::now() - began;
    };
    constexpr int opens = 10;
    constexpr int requests = 40;
    Clock::duration unloaded{};
    for (int i = 0; i < opens; ++i) unloaded = std::max(unloaded, openPage());
    for (int i = 0; i < requests; ++i) unloaded = std::max(unloaded, request());
    // What the machine costs now, and the second that the owner would not notice.
    const auto bound = unloaded + testing::paced(std::chrono::seconds(1));

    // Eight programs of another user connect and close as fast as they can;
    // the owner comes once they are well under way (more connections than
    // the listener's queue holds).
    testing::ForeignFlood flood(port, 8, {.longest = std::chrono::seconds(30)});
    ASSERT_TRUE(flood.flowing(8 * 600));
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (int i = 0; i < opens; ++i) {
        const auto took = openPage();
        ASSERT_LT(took, bound) << "open " << i << " took " << ms(took) << " ms, unloaded " << ms(unloaded) << " ms";
    }
    for (int i = 0; i < requests; ++i) {
        const auto took = request();
        ASSERT_LT(took, bound) << "request " << i << " took " << ms(took) << " ms, unloaded " << ms(unloaded)
                               << " ms";
    }
    EXPECT_TRUE(flood.running()) << "the flood ended before the owner did";
    flood.stop();
    for (const std::string& line : diagMessages(data.path())) EXPECT_TRUE(line.starts_with("page: REFUSED")) << line;
}

TEST_F(LoopbackWebHostTest, AReplyThePeerTakesNothingOfEndsItsConnectionAfterFiveSeconds) {
    testing::writeFile(folder / "wwwroot/big.bin", std::string(1 << 20, 'b'));
    const std::string prefix = secretPrefix();
    RawClient stalled(port, 4096);
    stalled.send("GET " + prefix + "big.bin HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");
    ASSERT_TRUE(stalled.heardFrom());
    auto settled = [&] { ASSERT_EQ(get(prefix + "index.html").status, 200); };
    settled();
    clock->advance(std::chrono::seconds(4));
    settled();
    EXPECT_FALSE(stalled.resetByHost(0));
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(stalled.resetByHost());
}

TEST_F(LoopbackWebHostTest, FortyClientsThatSendRequestsAndNeverReadKeepNoOneFromThePage) {
    // A reply larger than the largest send buffer the kernel gives a
    // connection of its own accord (4 MiB), so that none of them is ever
    // written whole.
    testing::writeFile(folder / "wwwroot/big.bin", std::string(4608 << 10, 'b'));
    const std::string prefix = secretPrefix();
    const std::string request = "GET " + prefix + "big.bin HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
    // What the page costs with no one in the way, the slowest of three: on a
    // busy machine one answer differs from the next, and that is no cost of
    // the clients that never read.
    std::chrono::steady_clock::duration unhindered{};
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(get(prefix + "index.html").status, 200);
        unhindered = std::max(unhindered, std::chrono::steady_clock::now() - asked);
    }
    std::vector<RawClient> readers;
    for (int i = 0; i < 40; ++i) {
        readers.emplace_back(port, 4096);
        ASSERT_TRUE(readers.back().connected()) << i;
        readers.back().send(request + request);
    }
    // Each has its reply stuck on the way, or has lost its place already.
    for (const auto& reader : readers) ASSERT_TRUE(reader.heardFrom());

    // The clock stands still: only the places given up help here.
    const auto began = std::chrono::steady_clock::now();
    const RawResponse page = get(prefix + "index.html");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(took, unhindered + testing::paced(std::chrono::seconds(1)));
}

TEST_F(LoopbackWebHostTest, TheListenerIsGoneWithTheHost) {
    const int before = connectTo(port);
    EXPECT_GE(before, 0);
    if (before >= 0) ::close(before);
    EXPECT_TRUE(testing::thisProcessListensOn(port));
    host.reset();
    EXPECT_FALSE(testing::thisProcessListensOn(port));
}

}  // namespace
}  // namespace kestrilo
