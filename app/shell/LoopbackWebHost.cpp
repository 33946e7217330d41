#include "app/shell/LoopbackWebHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/shell/BridgeProof.h"
#include "core/store/Diag.h"
#include "platform/posix/SocketPeer.h"
#include "platform/runtime/Thread.h"

namespace kestrilo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view openPrefix = "/open/";
// A long queue of accepted-but-not-taken connections: a burst of clients
// waits there for its turn instead of having its handshakes dropped.
constexpr int listenBacklog = SOMAXCONN;
// How many connections the listener takes from its queue before the
// connections it serves have their turn again.
constexpr int acceptBatch = 256;
constexpr std::string_view usedAddressPage = "used-address.html";

std::optional<std::string> randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes) {
        const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guessed secret was right.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// A connection the host closes when it stops, when its deadline passes or
// when a newcomer needs its place.
class Connection {
public:
    // A connection that waits on its peer: for a request head, or for the
    // peer to take some of its reply.
    struct Waiting {
        platform::Instant since;   // when it began this wait (a head, or the next step of a reply)
        std::uint64_t order = 0;   // of all waits begun, to tell equal times apart
        platform::Instant deadline;
    };
    virtual ~Connection() = default;
    // Closes it; it no longer counts against the limit from here on.
    virtual void closeNow() = 0;
    // Set while it waits for a request head or for its reply to be taken;
    // the bridge never is.
    [[nodiscard]] virtual std::optional<Waiting> waiting() const { return std::nullopt; }
};

struct LoopbackWebHost::Impl : std::enable_shared_from_this<LoopbackWebHost::Impl> {
    class HttpSession;
    class BridgeSession;

    Impl(SchemeHandler files, Events events, std::shared_ptr<platform::Clock> clock, Limits limits)
        : files(std::move(files)), events(std::move(events)), clock(std::move(clock)), limits(limits) {}

    SchemeHandler files;
    Events events;
    std::shared_ptr<platform::Clock> clock;
    Limits limits;

    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::string secret;
    // Filled into index.html; the page believes a bridge connection only
    // once the host has proved that it holds it (BridgeProof).
    std::string bridgeKey;
    std::string hostHeader;
    std::string originText;
    std::thread thread;
    std::atomic<bool> stopped{false};
    std::atomic<bool> connected{false};
    std::once_flag stopOnce;

    // Host thread only.
    std::weak_ptr<BridgeSession> bridge;
    std::size_t connections = 0;
    std::vector<std::weak_ptr<Connection>> openConnections;
    std::uint64_t waits = 0;
    std::set<std::optional<std::uint32_t>> refusedOwners;  // told in the log once each
    net::steady_timer sweepTimer{io};
    std::optional<platform::Instant> sweepAt;  // when the armed timer fires
    platform::Subscription clockMoved;

    void track(const std::shared_ptr<Connection>& connection) {
        std::erase_if(openConnections, [](const auto& weak) { return weak.expired(); });
        openConnections.push_back(connection);
    }

    std::mutex codesLock;
    std::map<std::string, platform::Instant> codes;  // code -> when it was issued

    std::expected<void, platform::Error> listen();
    void acceptNext();
    void acceptQueued();
    void take(int fd);
    bool ownUsers(int fd);
    bool dropLongestWaiting();
    void sweep();
    void scheduleSweep();
    bool takeCode(std::string_view code);
    void stopNow();
};

// One bridge connection: text messages in, queued text messages out.
class LoopbackWebHost::Impl::BridgeSession : public Connection, public std::enable_shared_from_this<BridgeSession> {
public:
    // `proof` is the first message it sends, before any other.
    BridgeSession(std::shared_ptr<Impl> host, beast::tcp_stream stream, std::string proof)
        : host_(std::move(host)), ws_(std::move(stream)), proof_(std::move(proof)), goodbyeTimer_(host_->io) {}

    void accept(http::request<http::string_body> request) {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(host_->limits.maxMessageBytes);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error) return self->finish();
            self->accepted_ = true;
            self->send(std::move(self->proof_));
            self->host_->connected = true;
            if (self->host_->events.connected) self->host_->events.connected();
            self->read();
        });
    }

    void send(std::string text) {
        if (closing_) return;
        if (queuedBytes_ + text.size() > host_->limits.maxOutboundBytes) {
            // The page does not keep up: drop it rather than grow without end.
            closing_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(ws_).socket().close(ignored);
            return;
        }
        queuedBytes_ += text.size();
        outbound_.push_back(std::move(text));
        if (outbound_.size() == 1) writeNext();
    }

    void closeNow() override {
        closing_ = true;
        goodbyeTimer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // The host lets the page go for good: what is queued, then the goodbye,
    // then the closing handshake; a page that takes none of it within
    // `goodbyeTime` (real time: the host's stop waits for it) is cut off.
    void sayGoodbye() {
        if (!accepted_ || closing_) return closeNow();
        send(std::string(BridgeProof::goodbyeMessage));
        if (closing_) return;
        leaving_ = true;
        goodbyeTimer_.expires_after(host_->limits.goodbyeTime);
        goodbyeTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) self->closeNow();
        });
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) return self->finish();
            if (self->ws_.got_text() && self->host_->events.message) {
                self->host_->events.message(beast::buffers_to_string(self->buffer_.data()));
            }
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void writeNext() {
        ws_.text(true);
        ws_.async_write(net::buffer(outbound_.front()),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                            if (error) return self->finish();
                            self->queuedBytes_ -= self->outbound_.front().size();
                            self->outbound_.pop_front();
                            if (!self->outbound_.empty()) return self->writeNext();
                            if (self->leaving_) self->closeGracefully();
                        });
    }

    void closeGracefully() {
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this()](beast::error_code) { self->closeNow(); });
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        closing_ = true;
        goodbyeTimer_.cancel();
        outbound_.clear();
        queuedBytes_ = 0;
        if (host_->bridge.lock().get() == this) {
            host_->bridge.reset();
            host_->connected = false;
            if (!host_->stopped && host_->events.disconnected) host_->events.disconnected();
        }
        --host_->connections;
    }

    std::shared_ptr<Impl> host_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbound_;
    std::size_t queuedBytes_ = 0;
    std::string proof_;
    net::steady_timer goodbyeTimer_;
    bool accepted_ = false;
    bool leaving_ = false;
    bool closing_ = false;
    bool finished_ = false;
};

// One HTTP connection: requests for files, the one-time address and the
// bridge upgrade.
class LoopbackWebHost::Impl::HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Impl> host, tcp::socket socket) : host_(std::move(host)), stream_(std::move(socket)) {}

    void start() { readRequest(); }

    void closeNow() override {
        if (handedOver_) return;
        done();
        beast::error_code ignored;
        // A reply the peer does not take would stay in the kernel until it
        // gave up on the peer: a reset lets go of it at once.
        if (writing_) stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
        stream_.socket().close(ignored);
    }

    std::optional<Waiting> waiting() const override {
        if (finished_ || handedOver_) return std::nullopt;
        if (writing_) return Waiting{since_, order_, since_ + host_->limits.replyStallTime};
        if (!waitingForHead_) return std::nullopt;
        const auto deadline = firstByte_ ? *firstByte_ + host_->limits.headTime : since_ + host_->limits.idleTime;
        return Waiting{since_, order_, deadline};
    }

private:
    using Response = http::response<http::string_body>;
    // A reply on its way out, written as the peer takes it.
    struct Outgoing {
        explicit Outgoing(Response r) : response(std::move(r)) {}
        Response response;
        http::response_serializer<http::string_body> serializer{response};
    };

    // Waits for the first byte of a head (bytes already read count), then
    // for the whole head; the host's sweep ends a wait past its deadline.
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(host_->limits.maxHeadBytes));
        parser_->body_limit(std::uint64_t{0});
        stream_.expires_never();
        waitingForHead_ = true;
        since_ = host_->clock->now();
        order_ = ++host_->waits;
        if (buffer_.size() > 0) {
            firstByte_ = since_;
            host_->scheduleSweep();
            return readHead();
        }
        firstByte_.reset();
        host_->scheduleSweep();
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
            if (self->finished_) return;
            if (error) return self->done();
            self->firstByte_ = self->host_->clock->now();
            self->host_->scheduleSweep();
            self->readHead();
        });
    }

    void readHead() {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->waitingForHead_ = false;
            if (self->finished_) return;
            self->onRequest(error);
        });
    }

    void onRequest(beast::error_code error) {
        if (error == http::error::end_of_stream || error == net::error::operation_aborted ||
            error == beast::error::timeout || error == net::error::connection_reset || error == net::error::eof) {
            return done();
        }
        if (error == http::error::header_limit) return reply(plain(431, "Request header fields too large"), true);
        if (error == http::error::body_limit) return reply(plain(413, "Payload too large"), true);
        if (error) return reply(plain(400, "Bad request"), true);

        http::request<http::string_body> request = parser_->release();
        const std::string_view host(request[http::field::host].data(), request[http::field::host].size());
        if (host != host_->hostHeader) return reply(plain(421, "Misdirected request"), true);

        const std::string_view target(request.target().data(), request.target().size());
        if (websocket::is_upgrade(request)) return upgrade(std::move(request), target);
        if (request.method() != http::verb::get) return reply(plain(405, "Method not allowed"), !request.keep_alive());

        if (target.starts_with(openPrefix)) {
            if (!host_->takeCode(target.substr(openPrefix.size()))) return reply(usedAddress(), true);
            Response response = headed(303);
            response.set(http::field::location, "/" + host_->secret + "/index.html");
            response.body() = "";
            response.prepare_payload();
            return reply(std::move(response), !request.keep_alive());
        }
        auto rest = underSecret(target);
        if (!rest) return reply(plain(403, "Forbidden"), true);
        auto answer = host_->files.answer("kestrilo://app/" + std::string(*rest));
        if (!answer) return reply(plain(400, "Bad request"), !request.keep_alive());
        Response response = headed(answer->status);
        for (const auto& [name, value] : answer->headers) response.set(name, value);
        const std::string* type = answer->header("Content-Type");
        if (answer->status == 200 && type && type->starts_with("text/html")) {
            answer->body = BridgeProof::withKey(std::move(answer->body), host_->bridgeKey);
        }
        response.body() = std::move(answer->body);
        // The file's length, which the key filled in has outgrown: a browser
        // would read the page no further and lose its end.
        response.prepare_payload();
        return reply(std::move(response), !request.keep_alive());
    }

    // The part of `target` after "/<secret>/", when it starts so.
    std::optional<std::string_view> underSecret(std::string_view target) const {
        const std::string& secret = host_->secret;
        if (target.size() < secret.size() + 2 || target[0] != '/' || target[secret.size() + 1] != '/') {
            return std::nullopt;
        }
        if (!sameSecret(target.substr(1, secret.size()), secret)) return std::nullopt;
        return target.substr(secret.size() + 2);
    }

    void upgrade(http::request<http::string_body> request, std::string_view target) {
        auto rest = underSecret(target);
        const std::string_view origin(request[http::field::origin].data(), request[http::field::origin].size());
        if (!rest || origin != host_->originText) return reply(plain(403, "Forbidden"), true);
        const auto query = rest->find('?');
        const auto nonce = query == std::string_view::npos ? std::nullopt : BridgeProof::nonceOf(rest->substr(query + 1));
        if (rest->substr(0, query) != bridgePath || !nonce) return reply(plain(403, "Forbidden"), true);
        if (!host_->bridge.expired()) return reply(plain(409, "Another page holds the bridge"), true);
        auto session = std::make_shared<BridgeSession>(host_, std::move(stream_),
                                                       BridgeProof::proofMessage(host_->bridgeKey, *nonce));
        host_->bridge = session;
        host_->track(session);
        handedOver_ = true;
        session->accept(std::move(request));
    }

    Response headed(unsigned status) const {
        Response response{static_cast<http::status>(status), 11};
        response.set("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data:; connect-src 'self' ws://" + host_->hostHeader +
                         "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Content-Type-Options", "nosniff");
        return response;
    }

    Response plain(unsigned status, std::string_view text) const {
        Response response = headed(status);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.body() = std::string(text);
        response.prepare_payload();
        return response;
    }

    // What a used, expired or unknown one-time address answers: the page
    // that says so and how to get a new address (a file of the page folder
    // that holds no secret and loads nothing), or a bare 403 without it.
    Response usedAddress() const {
        auto page = host_->files.answer("kestrilo://app/" + std::string(usedAddressPage));
        if (!page || page->status != 200) return plain(403, "Forbidden");
        Response response = headed(403);
        response.set("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; "
                     "form-action 'none'");
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.body() = std::move(page->body);
        response.prepare_payload();
        return response;
    }

    // Writes the reply step by step; each step the peer takes restarts the
    // wait for the next one, which the host's sweep ends past its deadline.
    void reply(Response response, bool close) {
        response.keep_alive(!close);
        stream_.expires_never();
        writing_ = true;
        progressed();
        writeSome(std::make_shared<Outgoing>(std::move(response)), close);
    }

    void writeSome(std::shared_ptr<Outgoing> out, bool close) {
        http::async_write_some(stream_, out->serializer, [self = shared_from_this(), out, close](beast::error_code error,
                                                                                                 std::size_t) {
            if (self->finished_) return;
            if (!error && !out->serializer.is_done()) {
                self->progressed();
                return self->writeSome(out, close);
            }
            self->writing_ = false;
            if (error || close) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return self->done();
            }
            self->readRequest();
        });
    }

    void progressed() {
        since_ = host_->clock->now();
        order_ = ++host_->waits;
        host_->scheduleSweep();
    }

    void done() {
        if (!handedOver_ && !finished_) {
            finished_ = true;
            --host_->connections;
        }
    }

    std::shared_ptr<Impl> host_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool handedOver_ = false;
    bool finished_ = false;
    bool waitingForHead_ = false;
    bool writing_ = false;
    platform::Instant since_{};
    std::uint64_t order_ = 0;
    std::optional<platform::Instant> firstByte_;
};

std::expected<void, platform::Error> LoopbackWebHost::Impl::listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(platform::Error::fromErrno("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, listenBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        auto error = platform::Error::fromErrno("listen on 127.0.0.1");
        ::close(fd);
        return std::unexpected(error);
    }
    beast::error_code error;
    acceptor.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return platform::fail("listen on 127.0.0.1: " + error.message());
    }
    port = ntohs(address.sin_port);
    hostHeader = "127.0.0.1:" + std::to_string(port);
    originText = "http://" + hostHeader;
    return {};
}

void LoopbackWebHost::Impl::acceptNext() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code error) {
        if (error || self->stopped) return;
        self->acceptQueued();
    });
}

// Takes the whole queue, in batches between which the connections being
// served have their turn: a flood of connections (another user's, which cost
// a refusal of a few system calls each) then waits in the queue no longer
// than it takes to refuse them, and the owner's connection behind them is
// served as soon as it is taken, not after everything that came after it.
void LoopbackWebHost::Impl::acceptQueued() {
    for (int taken = 0; taken < acceptBatch; ++taken) {
        // accept4 rather than Asio's accept, so the connection is never
        // inherited by a program started meanwhile.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return acceptNext();  // the queue is empty (or the system is out of descriptors)
        }
        take(fd);
    }
    net::post(io, [self = shared_from_this()] {
        if (!self->stopped) self->acceptQueued();
    });
}

void LoopbackWebHost::Impl::take(int fd) {
    if (platform::SocketPeer::endedUnheard(fd) || !ownUsers(fd)) {
        ::close(fd);
        return;
    }
    const int sendBuffer = static_cast<int>(limits.maxUnsentBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (connections >= limits.maxConnections && !dropLongestWaiting()) {
        ::close(fd);
        return;
    }
    tcp::socket socket(io);
    beast::error_code assigned;
    socket.assign(tcp::v4(), fd, assigned);
    if (assigned) {
        ::close(fd);
        return;
    }
    ++connections;
    auto session = std::make_shared<HttpSession>(shared_from_this(), std::move(socket));
    track(session);
    session->start();
}

// Whether the connection comes from a program of our own user; another
// user's, or one whose owner cannot be told, is told in the log once per uid.
bool LoopbackWebHost::Impl::ownUsers(int fd) {
    const auto owner = platform::SocketPeer::ownerUid(fd);
    if (owner == platform::SocketPeer::ownUid()) return true;
    if (refusedOwners.insert(owner).second) {
        Diag::log([&] {
            return owner ? fmt::format("page: REFUSED a connection of uid {}", *owner)
                         : std::string("page: REFUSED a connection whose owner is unknown");
        });
    }
    return false;
}

// Makes room for a newcomer: the connection that has waited longest on its
// peer (for a head it has not completed, or for a reply to be taken) gives
// up its place. False when every place is held by a connection that is
// busy (a request being answered) or by the bridge.
bool LoopbackWebHost::Impl::dropLongestWaiting() {
    std::shared_ptr<Connection> longest;
    std::optional<Connection::Waiting> longestWait;
    for (const auto& weak : openConnections) {
        auto connection = weak.lock();
        if (!connection) continue;
        auto wait = connection->waiting();
        if (!wait) continue;
        if (!longestWait || std::tie(wait->since, wait->order) < std::tie(longestWait->since, longestWait->order)) {
            longest = std::move(connection);
            longestWait = wait;
        }
    }
    if (!longest) return false;
    longest->closeNow();
    return true;
}

// Closes every connection whose head is overdue, then arms the timer for the
// next deadline.
void LoopbackWebHost::Impl::sweep() {
    if (stopped) return;
    const auto now = clock->now();
    for (const auto& weak : openConnections) {
        auto connection = weak.lock();
        if (!connection) continue;
        if (auto wait = connection->waiting(); wait && wait->deadline <= now) connection->closeNow();
    }
    std::erase_if(openConnections, [](const auto& weak) { return weak.expired(); });
    scheduleSweep();
}

// The real timer runs only for a clock that flows by itself; a clock moved by
// hand sweeps after each of its jumps instead.
void LoopbackWebHost::Impl::scheduleSweep() {
    if (stopped) return;
    std::optional<platform::Instant> next;
    for (const auto& weak : openConnections) {
        auto connection = weak.lock();
        if (!connection) continue;
        if (auto wait = connection->waiting(); wait && (!next || wait->deadline < *next)) next = wait->deadline;
    }
    if (!next || (sweepAt && *sweepAt <= *next)) return;
    const auto left = clock->realTimeUntil(*next);
    if (!left) return;
    sweepAt = next;
    sweepTimer.expires_after(*left);
    sweepTimer.async_wait([weak = weak_from_this()](beast::error_code error) {
        if (error) return;
        auto self = weak.lock();
        if (!self) return;
        self->sweepAt.reset();
        self->sweep();
    });
}

bool LoopbackWebHost::Impl::takeCode(std::string_view code) {
    std::lock_guard lock(codesLock);
    const auto now = clock->now();
    std::erase_if(codes, [&](const auto& entry) { return now - entry.second >= codeLifetime; });
    for (auto it = codes.begin(); it != codes.end(); ++it) {
        if (sameSecret(it->first, code)) {
            codes.erase(it);
            return true;
        }
    }
    return false;
}

void LoopbackWebHost::Impl::stopNow() {
    std::call_once(stopOnce, [&] {
        stopped = true;
        // Closing everything lets every pending operation end, so the loop
        // runs out of work and returns, and nothing it held is left behind.
        clockMoved.cancel();
        net::post(io, [self = shared_from_this()] {
            beast::error_code ignored;
            self->acceptor.close(ignored);
            self->sweepTimer.cancel();
            const auto bridge = self->bridge.lock();
            for (const auto& weak : self->openConnections) {
                auto connection = weak.lock();
                if (!connection) continue;
                if (bridge && connection.get() == static_cast<Connection*>(bridge.get())) {
                    bridge->sayGoodbye();
                } else {
                    connection->closeNow();
                }
            }
        });
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        connected = false;
    });
}

std::expected<std::unique_ptr<LoopbackWebHost>, platform::Error> LoopbackWebHost::start(
    SchemeHandler files, Events events, std::shared_ptr<platform::Clock> clock, Limits limits) {
    auto impl = std::make_shared<Impl>(std::move(files), std::move(events), std::move(clock), limits);
    auto secret = randomHex(32);
    if (!secret) return std::unexpected(platform::Error::fromErrno("getrandom"));
    impl->secret = std::move(*secret);
    auto key = randomHex(32);
    if (!key) return std::unexpected(platform::Error::fromErrno("getrandom"));
    impl->bridgeKey = std::move(*key);
    KESTRILO_TRY(impl->listen());
    impl->acceptNext();
    impl->clockMoved = impl->clock->onAdvance([weak = std::weak_ptr<Impl>(impl)] {
        if (auto self = weak.lock()) net::post(self->io, [weak] {
                if (auto alive = weak.lock()) alive->sweep();
            });
    });
    impl->thread = platform::Thread::start("Kestrilo web", platform::QualityOfService::userInitiated,
                                           [impl = impl.get()] { impl->io.run(); });
    return std::unique_ptr<LoopbackWebHost>(new LoopbackWebHost(std::move(impl)));
}

LoopbackWebHost::LoopbackWebHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackWebHost::~LoopbackWebHost() { stop(); }

std::uint16_t LoopbackWebHost::port() const { return impl_->port; }

std::string LoopbackWebHost::origin() const { return impl_->originText; }

std::string LoopbackWebHost::openAddress() {
    std::string code = randomHex(16).value_or("");
    if (code.empty()) return origin() + std::string(openPrefix);
    {
        std::lock_guard lock(impl_->codesLock);
        impl_->codes.emplace(code, impl_->clock->now());
    }
    return origin() + std::string(openPrefix) + code;
}

bool LoopbackWebHost::send(std::string text) {
    if (impl_->stopped || !impl_->connected) return false;
    net::post(impl_->io, [impl = impl_, text = std::move(text)]() mutable {
        if (auto session = impl->bridge.lock()) session->send(std::move(text));
    });
    return true;
}

bool LoopbackWebHost::bridgeConnected() const { return impl_->connected; }

void LoopbackWebHost::stop() { impl_->stopNow(); }

}  // namespace kestrilo
