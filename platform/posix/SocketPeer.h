#pragma once
// Who is at the other end of a TCP connection on this machine. A connection
// accepted on a loopback listener comes from some local program; the kernel
// knows the user that owns that program's socket, and this asks it through
// the socket diagnostics (a NETLINK_SOCK_DIAG request for the peer's own
// socket, which reports its owner's uid). Only a kernel whose diagnostics
// cannot be asked at all (no NETLINK_SOCK_DIAG, or none for TCP) is answered
// from /proc/net/tcp or tcp6 instead: that table lists every TCP socket of
// the machine, and reading it for each connection of a flood would cost far
// more than refusing it. Neither needs privileges.
//
// Nothing is answered when the peer's socket is gone or no program holds it
// any more (closed: the kernel reports such remnants as root's), the address
// is not a local one, or no source answers: a caller that serves only its
// own user refuses then. A peer the diagnostics report without a live socket
// is such a one, answered at once.
//
// The other way round, a program that connects to a server on this machine
// learns who owns the server's end the same way, from the connection's two
// ends (serverOwnerUid): before it sends a byte, so that nothing of it
// reaches another user's program that holds the port.
//
// Any thread; every call is a few system calls and keeps no state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrilo::platform {

class SocketPeer {
public:
    // The uid that owns the other end of the connected TCP socket `fd`;
    // `proc` is where the table is read when the diagnostics cannot be asked.
    [[nodiscard]] static std::optional<std::uint32_t> ownerUid(int fd, const std::filesystem::path& proc = "/proc");

    // True when the peer has already ended the connection without sending
    // a byte (a program that connects and closes at once): nothing can be
    // asked on it, whoever it was, so a listener closes it without asking
    // its owner. Two system calls.
    [[nodiscard]] static bool endedUnheard(int fd);

    // Each source alone, for the tests of each.
    [[nodiscard]] static std::optional<std::uint32_t> ownerUidFromDiagnostics(int fd);
    [[nodiscard]] static std::optional<std::uint32_t> ownerUidFromProc(int fd,
                                                                       const std::filesystem::path& proc = "/proc");

    // The two ends of a TCP connection that this process made, addresses
    // in text ("127.0.0.1", "::1"), as a transport reports them.
    struct Connection {
        std::string localAddress;
        std::uint16_t localPort = 0;
        std::string serverAddress;
        std::uint16_t serverPort = 0;
    };

    // The uid that owns the server's end of `connection`. A server that has
    // not yet taken the connection from its queue (accept) holds it through
    // its listening socket, whose owner answers then; when listeners of more
    // than one user could hold it, nothing is answered. Nothing either for
    // addresses that are not of one family, or ends the kernel does not know.
    [[nodiscard]] static std::optional<std::uint32_t> serverOwnerUid(const Connection& connection,
                                                                     const std::filesystem::path& proc = "/proc");
    [[nodiscard]] static std::optional<std::uint32_t> serverOwnerUidFromDiagnostics(const Connection& connection);
    [[nodiscard]] static std::optional<std::uint32_t> serverOwnerUidFromProc(const Connection& connection,
                                                                             const std::filesystem::path& proc = "/proc");

    // The real uid of this process, the one a connection must come from to
    // count as our own user's.
    [[nodiscard]] static std::uint32_t ownUid();
};

}  // namespace kestrilo::platform
