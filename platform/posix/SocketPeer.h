#pragma once
// Who is at the other end of a TCP connection on this machine. A connection
// accepted on a loopback listener comes from some local program; the kernel
// knows the user that owns that program's socket, and this asks it: first
// through the socket diagnostics (a NETLINK_SOCK_DIAG request for the peer's
// own socket, which reports its owner's uid), then, where those are not
// available, from /proc/net/tcp or tcp6. Neither needs privileges.
//
// Nothing is answered when the peer's socket is gone or no program holds it
// any more (closed: the kernel reports such remnants as root's), the address
// is not a local one, or neither source answers: a caller that serves only
// its own user refuses then.
//
// Any thread; every call is a few system calls and keeps no state.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrilo::platform {

class SocketPeer {
public:
    // The uid that owns the other end of the connected TCP socket `fd`.
    [[nodiscard]] static std::optional<std::uint32_t> ownerUid(int fd);

    // Each source alone, for the tests of each.
    [[nodiscard]] static std::optional<std::uint32_t> ownerUidFromDiagnostics(int fd);
    [[nodiscard]] static std::optional<std::uint32_t> ownerUidFromProc(int fd,
                                                                       const std::filesystem::path& proc = "/proc");

    // The real uid of this process, the one a connection must come from to
    // count as our own user's.
    [[nodiscard]] static std::uint32_t ownUid();
};

}  // namespace kestrilo::platform
