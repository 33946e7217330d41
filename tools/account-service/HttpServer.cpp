/*
 * Serves HTTP on the loopback address from the event loop that run() drives. The listening socket
 * is waited on, its queue is emptied with accept4, and each socket has its owner checked before a
 * Connection takes it over. A Connection reads a request, has ServiceRoutes answer it and writes
 * the reply, again and again while the connection is kept alive. The routes are held by reference
 * and must outlive the server. SIGINT or SIGTERM ends the loop.
 */
#include "tools/account-service/HttpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <set>
#include <string>

#include "core/text/Text.h"
#include "platform/posix/SocketPeer.h"
#include "tools/account-service/ServiceRoutes.h"

namespace kestrilo::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Owned only by its pending handlers: each one holds `self`, and the object goes when the last of
// them is done.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ServiceRoutes& routes)
        : stream_(std::move(socket)), timer_(stream_.get_executor()), routes_(routes) {}

    void start() { read(); }

private:
    void read() {
        // A parser serves a single message, so each request gets a new one. `buffer_` stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        // 1 MiB.
        parser_->body_limit(1u << 20);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->received(error);
        });
    }

    void received(beast::error_code error) {
        // The rest of the body is still unread on the connection, so it cannot carry another
        // request: reply, then close.
        if (error == http::error::body_limit) {
            ServiceReply reply{413, {{"Content-Type", "application/json"}}, "{\"error\":\"too_large\"}"};
            keepAlive_ = false;
            return write(reply);
        }
        // Also the normal end, when the client closes between two requests.
        if (error) return close();
        auto& message = parser_->get();
        ServiceRequest request;
        request.method = std::string(message.method_string());
        std::string target(message.target());
        auto question = target.find('?');
        // "/a?b=c" gives the path "/a" and the query "b=c"; without a question mark the whole
        // target is the path.
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        // Names are lowercased so that lookups need not care about case. For a repeated header the
        // first value stays.
        for (const auto& field : message)
            request.headers.try_emplace(text::lowercased(std::string(field.name_string())), std::string(field.value()));
        request.body = message.body();
        keepAlive_ = message.keep_alive();
        // Kept in the object because a delayed answer reads it after this function has returned.
        request_ = std::move(request);

        auto knob = routes_.knob(*request_);
        if (knob && knob->hang) return hang();
        // A reply set on the knob takes the place of the routes' own, but is recorded in the same
        // way.
        auto answer = [self = shared_from_this(), knob] {
            ServiceReply reply = knob && knob->reply ? *knob->reply : self->routes_.handle(*self->request_);
            self->routes_.record(*self->request_, reply.status);
            self->write(reply);
        };
        if (knob && knob->delayMs > 0) {
            timer_.expires_after(std::chrono::milliseconds(knob->delayMs));
            // If the wait ends with an error, no answer is sent.
            timer_.async_wait([answer](beast::error_code wait) {
                if (!wait) answer();
            });
            return;
        }
        answer();
    }

    // No answer, ever: the connection stays open until the client gives up.
    void hang() {
        routes_.record(*request_, 0);
        // What arrives is thrown away; the pending read is there to notice that the client has
        // gone. The handler holds the buffer, which must last as long as the read.
        auto sink = std::make_shared<std::array<char, 4096>>();
        stream_.socket().async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink](beast::error_code error, std::size_t) {
            if (error) return self->close();
            self->hang();
        });
    }

    void write(const ServiceReply& reply) {
        // Shared with the handler because async_write uses the response until it completes, long
        // after this function returns.
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) response->set(name, value);
        response->body() = reply.body;
        response->keep_alive(keepAlive_);
        // Sets Content-Length from the body, so it must come after the body is in place.
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
            // The next read starts only once the reply is out, so replies keep the order of the
            // requests.
            if (error || !self->keepAlive_) return self->close();
            self->read();
        });
    }

    void close() {
        // The peer may already have gone, so errors no longer matter here.
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<ServiceRequest> request_;
    // Set for each request by received(), and used by write() for the header and for what follows.
    bool keepAlive_ = true;
    ServiceRoutes& routes_;
};

}  // namespace

struct HttpServer::Impl {
    // Declared first, so it is destroyed last: the acceptor and the signal set need it until they
    // are gone.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io, SIGINT, SIGTERM};
    ServiceRoutes& routes;
    Log log;
    // Stays 0 unless the whole setup in the constructor succeeds.
    std::uint16_t port = 0;
    // An unknown owner is the empty optional, which counts as one more entry.
    std::set<std::optional<std::uint32_t>> refusedOwners;  // told in the log once each

    Impl(ServiceRoutes& r, Log l) : routes(r), log(std::move(l)) {}

    void waitForConnections() {
        // Waits only until a connection is ready; acceptQueued() does the accepting.
        acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code error) {
            if (!error && acceptor.is_open()) acceptQueued();
        });
    }

    // The whole queue, in batches between which the connections being
    // served have their turn.
    void acceptQueued() {
        // With 600 connections queued, it takes 256, 256 and 88, and ready handlers run in
        // between.
        constexpr int batch = 256;
        for (int taken = 0; taken < batch; ++taken) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // These concern one call or one connection that went away, not the queue, so the
                // next is tried.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // The usual case is an empty queue, which the non-blocking listener reports as an
                // error instead of blocking.
                return waitForConnections();
            }
            take(fd);
        }
        asio::post(io, [this] {
            if (acceptor.is_open()) acceptQueued();
        });
    }

    // Owns `fd` from here: each path either closes it or hands it to the socket.
    void take(int fd) {
        if (platform::SocketPeer::endedUnheard(fd)) {
            ::close(fd);
            return;
        }
        const auto owner = platform::SocketPeer::ownerUid(fd);
        if (owner != platform::SocketPeer::ownUid()) {
            ::close(fd);
            // The insert succeeds only the first time, so repeated attempts by one uid do not
            // flood the log.
            if (refusedOwners.insert(owner).second) {
                log(owner ? "peer: REFUSED a connection of uid " + std::to_string(*owner)
                          : std::string("peer: REFUSED a connection whose owner is unknown"));
            }
            return;
        }
        tcp::socket socket(io);
        beast::error_code error;
        socket.assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return;
        }
        // The local pointer ends here; the handler of the first read keeps the connection alive.
        std::make_shared<Connection>(std::move(socket), routes)->start();
    }
};

// Each step runs only if the one before succeeded. A failure is not thrown but shows as port()
// being 0.
HttpServer::HttpServer(ServiceRoutes& routes, std::uint16_t port, Log log)
    : impl_(std::make_unique<Impl>(routes, std::move(log))) {
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol(), error);
    if (!error) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) impl_->acceptor.bind(endpoint, error);
    if (!error) impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    // acceptQueued() relies on this: on a blocking listener, accept4 would stop the whole loop
    // once the queue is empty.
    if (!error) impl_->acceptor.non_blocking(true, error);
    // Read back because a requested port of 0 lets the system choose one.
    if (!error) impl_->port = impl_->acceptor.local_endpoint().port();
}

// Defined here because Impl is a complete type only in this file.
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

// Blocks until a signal comes. Stopping does not wait for open connections to finish.
void HttpServer::run() {
    impl_->signals.async_wait([this](beast::error_code, int) {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->io.stop();
    });
    impl_->waitForConnections();
    impl_->io.run();
}

}  // namespace kestrilo::service
