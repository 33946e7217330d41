#pragma once
// The settings page's side of the bridge, for tests: follows a one-time
// address to the page the way a browser does and holds the bridge as the
// page's script would: it reads the key that index.html carries, opens the
// bridge with a nonce and takes the host's proof before anything else.
// Blocking calls on the test's thread.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/shell/BridgeProof.h"

namespace kestrilo::testing {

class PageClient {
public:
    // `openAddress` is "http://127.0.0.1:<port>/open/<code>".
    explicit PageClient(const std::string& openAddress) {
        namespace http = boost::beast::http;
        const std::string rest = openAddress.substr(std::string("http://").size());
        hostHeader_ = rest.substr(0, rest.find('/'));
        port_ = static_cast<unsigned short>(std::stoi(hostHeader_.substr(hostHeader_.find(':') + 1)));
        boost::asio::ip::tcp::socket socket(io_);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        http::request<http::empty_body> request{http::verb::get, rest.substr(rest.find('/')), 11};
        request.set(http::field::host, hostHeader_);
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        const std::string location(response[http::field::location]);
        prefix_ = location.substr(0, location.rfind('/') + 1);
        if (!opened()) return;
        http::request<http::empty_body> page{http::verb::get, location, 11};
        page.set(http::field::host, hostHeader_);
        http::write(socket, page);
        http::response<http::string_body> served;
        http::read(socket, buffer, served);
        const std::string marker = R"(<meta name="kestrilo-bridge-key" content=")";
        const auto at = served.body().find(marker);
        if (at != std::string::npos) {
            const auto from = at + marker.size();
            key_ = served.body().substr(from, served.body().find('"', from) - from);
        }
    }

    // The secret path prefix "/<secret>/" the one-time address led to.
    [[nodiscard]] const std::string& prefix() const { return prefix_; }
    [[nodiscard]] bool opened() const { return prefix_.size() > 2; }

    void connect() {
        namespace beast = boost::beast;
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        ws_.set_option(beast::websocket::stream_base::decorator([origin = "http://" + hostHeader_](
                                                                    beast::websocket::request_type& r) {
            r.set(beast::http::field::origin, origin);
        }));
        const std::string nonce = "6e6f6e63652d6f662d7468652d706167652d636c69656e742d666f722d74657374";
        ws_.handshake(hostHeader_, prefix_ + "bridge?nonce=" + nonce);
        proven_ = receive() == BridgeProof::proofMessage(key_, nonce);
    }

    // Whether the host's first message proved it served the page.
    [[nodiscard]] bool proven() const { return proven_; }

    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }

    // The next message of the host; nothing when the connection ended.
    std::optional<std::string> receive() {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code error;
        ws_.read(buffer, error);
        if (error) return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }

    // The "type" of a message text, read plainly (the host writes it first).
    static std::string typeOf(const std::string& message) {
        const std::string key = R"({"type":")";
        if (!message.starts_with(key)) return "";
        return message.substr(key.size(), message.find('"', key.size()) - key.size());
    }

    void close() {
        boost::beast::error_code ignored;
        ws_.close(boost::beast::websocket::close_code::normal, ignored);
    }

private:
    boost::asio::io_context io_;
    std::string hostHeader_;
    unsigned short port_ = 0;
    std::string prefix_;
    std::string key_;
    bool proven_ = false;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace kestrilo::testing
