/*
 * Decides whether a request may go out on a connection that already stands. https and servers
 * elsewhere pass without a question about the owner. For the rest, refusal() compares the uid that
 * owns the server's end with our own and turns a mismatch into a reason, both logged and returned.
 */
#include "app/net/LoopbackServerCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "core/store/Diag.h"
#include "core/text/Text.h"

namespace kestrilo {

LoopbackServerCheck::LoopbackServerCheck(std::string area, OwnerQuery owner)
    : area_(std::move(area)), owner_(std::move(owner)) {
    // Filled in here so that refusal() can call it without a test; calling an empty std::function
    // throws.
    if (!owner_) owner_ = [](const Connection& connection) { return platform::SocketPeer::serverOwnerUid(connection); };
}

bool LoopbackServerCheck::isLoopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Only numeric addresses parse; a host name such as "localhost" counts as not loopback.
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<std::string> LoopbackServerCheck::refusal(std::string_view scheme, const Connection& connection) const {
    if (text::equalsIgnoringCase(scheme, "https") || !isLoopback(connection.serverAddress)) return std::nullopt;
    const auto owner = owner_(connection);
    // An empty owner equals no uid, so it falls through to the refusal.
    if (owner == platform::SocketPeer::ownUid()) return std::nullopt;
    const std::string server = connection.serverAddress.find(':') == std::string::npos
                                   ? fmt::format("{}:{}", connection.serverAddress, connection.serverPort)
                                   : fmt::format("[{}]:{}", connection.serverAddress, connection.serverPort);
    std::string reason = owner ? fmt::format("the server at {}: it belongs to uid {}", server, *owner)
                               : fmt::format("the server at {}: its owner cannot be told", server);
    Diag::log([&] { return area_ + ": REFUSED " + reason; });
    return reason;
}

}  // namespace kestrilo
