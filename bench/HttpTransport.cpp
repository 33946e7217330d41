// The HTTP transport on the loopback address: one request and reply over a
// reused connection, and how long a cancellation from another thread takes
// to end a transfer whose server never answers.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/net/CurlTransport.h"

namespace {

using namespace kestrilo;

// Answers every request on a kept-alive connection with a small JSON body,
// or (Answers::never) reads and never answers.
class LoopbackServer {
public:
    enum class Answers { always, never };
    explicit LoopbackServer(Answers answers) : silent_(answers == Answers::never) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero here, so `bind` takes a free one. `getsockname` then writes the
        // chosen port into this same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, once the socket listens and the members are built, because `serve` uses
        // the listener and appends to `connections_`.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // Set before the shutdown that wakes a blocked `accept4`, so the threads see the stop. The
        // accepting thread is joined before the walk over `connections_`, since it may still be
        // adding to that vector.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (auto& t : connections_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/settings"; }

private:
    void serve() {
        while (!stop_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            connections_.emplace_back([this, fd] { connection(fd); });
        }
    }
    void connection(int fd) {
        // Content-Length must equal the size of the body, here 15 bytes. A larger figure would
        // keep the client waiting, and a smaller one would leave stray bytes on the reused
        // connection.
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"revision\":42}";
        std::string pending;
        char buffer[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms limit lets an idle connection notice `stop_`; without it the destructor's
            // join could wait for as long as the client stays silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            // A request ends at its blank line, which suits a GET without a body. A head cut in
            // two stays in `pending` until the rest arrives, and two heads in one read get two
            // replies.
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                // MSG_NOSIGNAL turns a send to a client that has hung up into an error instead of
                // a SIGPIPE, which would end the benchmark.
                if (!silent_) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }
    bool silent_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

HTTPRequest get(const std::string& url) {
    return HTTPRequest{"GET", *URL::parse(url), {{"Accept", "application/json"}}, std::nullopt};
}

void BM_RequestAndReply(benchmark::State& state) {
    LoopbackServer server(LoopbackServer::Answers::always);
    // Outside the loop, so requests can share a connection, and declared after the server, so it
    // is destroyed first.
    CurlTransport transport;
    for (auto _ : state) {
        // A promise can be fulfilled once, so each request gets its own. The callback refers to
        // it, and waiting for the result keeps it in scope until then.
        std::promise<HTTPResult> done;
        transport.send(get(server.url()), [&](HTTPResult r) { done.set_value(std::move(r)); });
        auto result = done.get_future().get();
        if (!result || result->status != 200) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_RequestAndReply)->Unit(benchmark::kMicrosecond);

// From cancel() on another thread to the completion; the server is silent.
void BM_CancelInFlight(benchmark::State& state) {
    LoopbackServer server(LoopbackServer::Answers::never);
    CurlTransport transport;
    for (auto _ : state) {
        state.PauseTiming();
        Cancellation cancellation;
        std::promise<HTTPResult> done;
        auto finished = done.get_future();
        transport.send(get(server.url()), [&](HTTPResult r) { done.set_value(std::move(r)); }, cancellation);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the request is on the wire
        state.ResumeTiming();
        // The measured time includes starting and joining this thread.
        std::thread([cancellation] { cancellation.cancel(); }).join();
        auto result = finished.get();
        // A reply or an error of another kind also ends the wait, but would not time a
        // cancellation, so it fails the run.
        if (result || result.error().kind != TransportError::Kind::cancelled) state.SkipWithError("not cancelled");
    }
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// while each iteration also spends 5 ms in the untimed sleep.
BENCHMARK(BM_CancelInFlight)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
