#pragma once
// Whether a request over plain http may be sent to the server a connection
// reached. Any other user of the machine can bind a loopback port the moment
// our own server has left it, and plain http authenticates nobody: whatever
// goes there (a bearer token, a settings document) is theirs. So once the
// connection to a loopback address stands, and before its first byte, the
// kernel is asked who owns the server's end (SocketPeer); a server of another
// user, or one whose owner cannot be told, is sent nothing, with one log line
// ("<area>: REFUSED the server at 127.0.0.1:PORT: it belongs to uid N"). An
// https server proves itself through TLS, which a squatter cannot pass, and a
// server elsewhere is no other user's of this machine: both go as before.
//
// Any thread; the check keeps no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/SocketPeer.h"

namespace kestrilo {

class LoopbackServerCheck {
public:
    using Connection = platform::SocketPeer::Connection;
    // The uid owning the server's end; nothing when it cannot be told.
    using OwnerQuery = std::function<std::optional<std::uint32_t>(const Connection&)>;

    // `area` begins the log line ("account", "update"); `owner` is the
    // kernel's answer (SocketPeer::serverOwnerUid) unless a test stands in.
    explicit LoopbackServerCheck(std::string area, OwnerQuery owner = {});

    // Nothing when the request may go on over `connection`, made for an
    // address of `scheme` ("http", "https", as the transport names it in any
    // case); otherwise why not ("the server at 127.0.0.1:PORT: it belongs
    // to uid N"), which has been logged.
    [[nodiscard]] std::optional<std::string> refusal(std::string_view scheme, const Connection& connection) const;

    // 127.0.0.0/8, ::1 and IPv4 loopback addresses mapped into IPv6.
    [[nodiscard]] static bool isLoopback(const std::string& address);

private:
    std::string area_;
    OwnerQuery owner_;
};

}  // namespace kestrilo
