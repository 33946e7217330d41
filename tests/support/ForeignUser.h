#pragma once
// What the test's processes of another local user share (ForeignClient,
// ForeignServer, ForeignFlood): the uid they take, whether this test may
// take one at all, and the steps of such a child after fork, none of which
// needs the allocator or a lock.

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace kestrilo::testing::ForeignUser {

inline constexpr std::uint32_t nobody = 65534;

// Only root can drop to another uid.
[[nodiscard]] inline bool possible() { return ::geteuid() == 0; }

// No supplementary groups, and `uid` as every user and group id of this
// process; false when any step failed.
[[nodiscard]] inline bool dropTo(std::uint32_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// 127.0.0.1:`port`.
[[nodiscard]] inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Sends `bytes`, or as much of them as the other end takes.
inline void sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace kestrilo::testing::ForeignUser
