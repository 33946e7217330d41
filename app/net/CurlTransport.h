#pragma once
// The program's HTTP transport over libcurl. Every instance shares one
// process-wide engine: one multi handle on one network thread ("Kestrilo
// network"), so that connections to a service are reused whoever sends.
// Nothing is stored: no cookies are kept or sent, there is no cache. Only
// http and https are spoken, redirects included; an Authorization header is
// not carried to another origin on a redirect. A transfer that makes no
// progress for the idle time-out, or has not ended by the request deadline
// however steadily a slow peer trickles, fails with `timedOut`; a
// cancellation ends a transfer in flight at once. A request over plain http
// to a loopback address goes only to a server of our own user
// (LoopbackServerCheck): any other fails with `cannotConnect` before a byte
// of it is sent. Completions run on the network thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/net/LoopbackServerCheck.h"
#include "core/net/HTTPTransport.h"

namespace kestrilo {

class CurlTransport final : public HTTPTransport {
public:
    struct Options {
        // Connecting, and waiting for the next byte of a reply.
        std::chrono::seconds idleTimeout{20};
        // A reply body larger than this is refused rather than held in memory.
        std::size_t maxBodyBytes = 8u << 20;
        // The whole request, from the first attempt to connect to the last
        // byte of the reply, redirects included.
        std::chrono::milliseconds requestTimeout{60'000};
        // The word that begins the log line of a refused server.
        std::string area = "account";
        // Who owns a loopback server's end; the kernel's answer when empty.
        LoopbackServerCheck::OwnerQuery serverOwner = nullptr;
    };

    CurlTransport() : CurlTransport(Options{}) {}
    explicit CurlTransport(Options options)
        : options_(std::move(options)),
          serverCheck_(std::make_shared<LoopbackServerCheck>(options_.area, options_.serverOwner)) {}

    void send(HTTPRequest request, Completion completion, Cancellation cancellation = {}) override;

private:
    Options options_;
    std::shared_ptr<const LoopbackServerCheck> serverCheck_;
};

}  // namespace kestrilo
