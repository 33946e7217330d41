#pragma once
// The local account service's HTTP/1.1 server on the loopback address: one
// thread, every connection served at once, a request's knob (delay, no
// answer) applied without holding up the others.

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrilo::service {

class ServiceRoutes;

class HttpServer {
public:
    // Binds 127.0.0.1 on `port` (0: any free port).
    HttpServer(ServiceRoutes& routes, std::uint16_t port);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port bound, or 0 when binding failed.
    [[nodiscard]] std::uint16_t port() const;
    // Serves until SIGINT or SIGTERM.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrilo::service
