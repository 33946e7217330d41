#pragma once
// The local account service's HTTP/1.1 server on the loopback address: one
// thread, every connection served at once, a request's knob (delay, no
// answer) applied without holding up the others.
//
// It serves the user who runs it, alone: what it holds (the e-mail codes, the
// accounts, their synced settings, which can start programs through a "run"
// binding) is that user's. Every connection is checked against the owner of
// the socket at its other end (SocketPeer, as the program's own listeners
// do); another user's, or one whose owner cannot be told, is closed before
// anything of it is read, and the log says so once per uid. The queue of
// connections is emptied in batches between which the connections being
// served have their turn, so that a flood of refused ones keeps no one else
// waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrilo::service {

class ServiceRoutes;

class HttpServer {
public:
    using Log = std::function<void(const std::string&)>;

    // Binds 127.0.0.1 on `port` (0: any free port); `log` is told of refused
    // connections.
    HttpServer(ServiceRoutes& routes, std::uint16_t port, Log log);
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
