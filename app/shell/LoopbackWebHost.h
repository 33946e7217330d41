#pragma once
// The settings window's web host: serves the settings page to a real browser
// from 127.0.0.1 and carries the bridge over one WebSocket.
//
// What keeps other users of this machine, other local programs and other
// web sites out:
// - it listens on 127.0.0.1 at a port the system picks, and only while it
//   exists (one host per settings window);
// - it serves our own user only: every connection it accepts is checked
//   against the owner of the socket at its other end (SocketPeer), and one
//   of another user, or of an owner that cannot be told, is closed at once,
//   before a byte of it is read or it takes a place; the diagnostic log
//   says so once per uid ("page: REFUSED a connection of uid N"). One that
//   its peer has already ended without a byte is closed without asking.
//   The listener takes its whole queue each turn and a refusal costs a few
//   system calls, so a flood of another user's connections keeps neither
//   the page nor a new one-time address from its owner;
// - every address of the page lies under a 32-byte random secret path; the
//   secret never appears on a command line, in a log line or in a message.
//   A browser is sent to a one-time address instead (usable once, for 30 s)
//   that redirects to the secret path and sets nothing else;
// - the Host header must be exactly "127.0.0.1:<port>" (421 otherwise), so a
//   name that a foreign site rebinds to this address gets nothing;
// - the bridge upgrade needs the secret, the Origin "http://127.0.0.1:<port>"
//   and a nonce ("bridge?nonce=<hex>"); one bridge connection at a time. Its
//   first message proves to the page that this host served it: the HMAC of
//   the nonce under a key that only index.html carries (BridgeProof), so a
//   page left open after the host has gone believes no one else who takes
//   the port. When the host stops, its last message to the page is the goodbye;
//   the stop waits for the page to take it at most `goodbyeTime`;
// - request heads, page messages and the queue of messages to the page are
//   bounded: a page that does not read loses its connection, never the
//   host's memory;
// - a connection has a few seconds from the first byte of a request head to
//   its end (and longer to start one), and a reply the peer takes none of
//   for a few seconds ends its connection; the kernel keeps only a small
//   amount of a reply unsent for a connection, so a client that sends
//   requests and never reads is soon seen stalled. When every place is
//   taken a new connection takes the place of the one that has waited
//   longest on its peer (for a head, or for a reply to be taken), never of
//   the bridge: slow or idle local clients keep no one else from the page.
//   Every deadline follows the injected clock.
// Files are answered by the SchemeHandler, as "kestrilo://app/<raw path>",
// with headers that forbid framing, sniffing and referrers on top.
//
// The host runs on a thread of its own ("Kestrilo web"); `Events` are called
// there, and the owner hops to its own loop. Every member is thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/SchemeHandler.h"
#include "core/shell/PageMessage.h"
#include "platform/Error.h"
#include "platform/runtime/Clock.h"

namespace kestrilo {

class LoopbackWebHost {
public:
    struct Limits {
        std::size_t maxHeadBytes = 16 * 1024;
        std::size_t maxMessageBytes = PageMessage::maxBytes;
        std::size_t maxOutboundBytes = 8u << 20;
        std::size_t maxConnections = 32;
        // From the first byte of a request head to its end.
        platform::Duration headTime = std::chrono::seconds(5);
        // Connected (or done with a reply) without a byte of the next head.
        platform::Duration idleTime = std::chrono::seconds(30);
        // A reply of which the peer has taken nothing for this long.
        platform::Duration replyStallTime = std::chrono::seconds(5);
        // The kernel's send buffer of each connection: what it keeps of a
        // reply that the peer has not taken yet.
        std::size_t maxUnsentBytes = 64 * 1024;
        // At the stop, how long the page has to take the goodbye (in real
        // time, whatever the clock: the stop waits for it).
        std::chrono::milliseconds goodbyeTime{1000};
    };
    struct Events {
        std::function<void(std::string text)> message;  // one text message of the bridge
        std::function<void()> connected;                // a bridge connection was accepted
        std::function<void()> disconnected;             // it went away
    };
    static constexpr std::chrono::seconds codeLifetime{30};
    static constexpr std::string_view bridgePath = "bridge";

    [[nodiscard]] static std::expected<std::unique_ptr<LoopbackWebHost>, platform::Error> start(
        SchemeHandler files, Events events, std::shared_ptr<platform::Clock> clock, Limits limits);
    [[nodiscard]] static std::expected<std::unique_ptr<LoopbackWebHost>, platform::Error> start(
        SchemeHandler files, Events events, std::shared_ptr<platform::Clock> clock) {
        return start(std::move(files), std::move(events), std::move(clock), Limits{});
    }
    ~LoopbackWebHost();
    LoopbackWebHost(const LoopbackWebHost&) = delete;
    LoopbackWebHost& operator=(const LoopbackWebHost&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string origin() const;
    // A new one-time address "http://127.0.0.1:<port>/open/<code>" that leads
    // to the page; each call makes another.
    [[nodiscard]] std::string openAddress();
    // Queues one text message for the page. False when no bridge is connected
    // (the message is dropped: the page asks for everything when it connects).
    bool send(std::string text);
    [[nodiscard]] bool bridgeConnected() const;
    // Closes the listener and every connection; idempotent. After it returns
    // no event is called any more.
    void stop();

    struct Impl;

private:
    explicit LoopbackWebHost(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrilo
