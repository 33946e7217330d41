#include "tools/account-service/HttpServer.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <csignal>
#include <string>

#include "core/text/Text.h"
#include "tools/account-service/ServiceRoutes.h"

namespace kestrilo::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ServiceRoutes& routes)
        : stream_(std::move(socket)), timer_(stream_.get_executor()), routes_(routes) {}

    void start() { read(); }

private:
    void read() {
        parser_.emplace();
        parser_->body_limit(1u << 20);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->received(error);
        });
    }

    void received(beast::error_code error) {
        if (error == http::error::body_limit) {
            ServiceReply reply{413, {{"Content-Type", "application/json"}}, "{\"error\":\"too_large\"}"};
            keepAlive_ = false;
            return write(reply);
        }
        if (error) return close();
        auto& message = parser_->get();
        ServiceRequest request;
        request.method = std::string(message.method_string());
        std::string target(message.target());
        auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        for (const auto& field : message)
            request.headers.try_emplace(text::lowercased(std::string(field.name_string())), std::string(field.value()));
        request.body = message.body();
        keepAlive_ = message.keep_alive();
        request_ = std::move(request);

        auto knob = routes_.knob(*request_);
        if (knob && knob->hang) return hang();
        auto answer = [self = shared_from_this(), knob] {
            ServiceReply reply = knob && knob->reply ? *knob->reply : self->routes_.handle(*self->request_);
            self->routes_.record(*self->request_, reply.status);
            self->write(reply);
        };
        if (knob && knob->delayMs > 0) {
            timer_.expires_after(std::chrono::milliseconds(knob->delayMs));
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
        auto sink = std::make_shared<std::array<char, 4096>>();
        stream_.socket().async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink](beast::error_code error, std::size_t) {
            if (error) return self->close();
            self->hang();
        });
    }

    void write(const ServiceReply& reply) {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) response->set(name, value);
        response->body() = reply.body;
        response->keep_alive(keepAlive_);
        response->prepare_payload();
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
            if (error || !self->keepAlive_) return self->close();
            self->read();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<ServiceRequest> request_;
    bool keepAlive_ = true;
    ServiceRoutes& routes_;
};

}  // namespace

struct HttpServer::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io, SIGINT, SIGTERM};
    ServiceRoutes& routes;
    std::uint16_t port = 0;

    explicit Impl(ServiceRoutes& r) : routes(r) {}

    void accept() {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (!error) std::make_shared<Connection>(std::move(socket), routes)->start();
            if (acceptor.is_open()) accept();
        });
    }
};

HttpServer::HttpServer(ServiceRoutes& routes, std::uint16_t port) : impl_(std::make_unique<Impl>(routes)) {
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol(), error);
    if (!error) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) impl_->acceptor.bind(endpoint, error);
    if (!error) impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) impl_->port = impl_->acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::run() {
    impl_->signals.async_wait([this](beast::error_code, int) {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->io.stop();
    });
    impl_->accept();
    impl_->io.run();
}

}  // namespace kestrilo::service
