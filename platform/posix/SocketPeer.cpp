#include "platform/posix/SocketPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrilo::platform {

namespace {

// The two ends of a connection as the kernel keeps them: addresses as raw
// bytes (4 of them for IPv4), ports in network order.
struct Ends {
    int family = 0;
    std::array<unsigned char, 16> local{};
    std::array<unsigned char, 16> remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;

    [[nodiscard]] std::size_t addressBytes() const { return family == AF_INET ? 4 : 16; }
};

bool readEnd(const sockaddr_storage& address, int family, std::array<unsigned char, 16>& bytes, std::uint16_t& port) {
    if (address.ss_family != family) return false;
    if (family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        port = in.sin_port;
        return true;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    port = in6.sin6_port;
    return true;
}

std::optional<Ends> endsOf(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        return std::nullopt;
    }
    Ends ends;
    ends.family = local.ss_family;
    if (ends.family != AF_INET && ends.family != AF_INET6) return std::nullopt;
    if (!readEnd(local, ends.family, ends.local, ends.localPort) ||
        !readEnd(remote, ends.family, ends.remote, ends.remotePort)) {
        return std::nullopt;
    }
    return ends;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// One hex word of /proc/net/tcp: a 32-bit word of the address as it lies in
// memory, printed as a number of this machine's byte order.
bool sameWords(std::string_view hex, const unsigned char* bytes, std::size_t count) {
    if (hex.size() != count * 2) return false;
    for (std::size_t word = 0; word < count / 4; ++word) {
        std::uint32_t value = 0;
        try {
            value = static_cast<std::uint32_t>(std::stoul(std::string(hex.substr(word * 8, 8)), nullptr, 16));
        } catch (...) {
            return false;
        }
        if (std::memcmp(&value, bytes + word * 4, 4) != 0) return false;
    }
    return true;
}

// "ADDRESS:PORT" of /proc/net/tcp against one end.
bool sameEnd(std::string_view text, const std::array<unsigned char, 16>& address, std::size_t addressBytes,
             std::uint16_t port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    if (!sameWords(text.substr(0, colon), address.data(), addressBytes)) return false;
    try {
        return std::stoul(std::string(text.substr(colon + 1)), nullptr, 16) == ntohs(port);
    } catch (...) {
        return false;
    }
}

// What the socket diagnostics say of one socket: its owner, that no program
// holds it, or nothing at all because they cannot be asked.
struct DiagnosticsAnswer {
    enum class Kind { owned, unowned, unavailable };
    Kind kind = Kind::unavailable;
    std::uint32_t uid = 0;
};

// The kernel's socket diagnostics, asked about one socket at a time over one
// netlink socket.
class Diagnostics {
public:
    Diagnostics() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // The kernel answers at once; the bound only keeps a broken kernel
        // from holding the caller.
        const timeval limit{1, 0};
        if (fd_.get() >= 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // The owner of the socket of `ends.family` whose own end is
    // (`source`, `sourcePort`) and whose other end is (`destination`, `destinationPort`).
    DiagnosticsAnswer owner(const Ends& ends, const std::array<unsigned char, 16>& source, std::uint16_t sourcePort,
                            const std::array<unsigned char, 16>& destination, std::uint16_t destinationPort) {
        using Kind = DiagnosticsAnswer::Kind;
        if (fd_.get() < 0) return {};
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // Without NLM_F_DUMP: the one socket with exactly these ends.
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = ++sequence_;
        message.request.sdiag_family = static_cast<std::uint8_t>(ends.family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0u;
        message.request.id.idiag_sport = sourcePort;
        message.request.id.idiag_dport = destinationPort;
        std::memcpy(message.request.id.idiag_src, source.data(), ends.addressBytes());
        std::memcpy(message.request.id.idiag_dst, destination.data(), ends.addressBytes());
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
            static_cast<ssize_t>(sizeof message)) {
            return {};
        }
        alignas(nlmsghdr) char reply[8192];
        ssize_t got = 0;
        do {
            got = ::recv(fd_.get(), reply, sizeof reply, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return {};
        auto remaining = static_cast<unsigned int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // No such socket; but a kernel without TCP's diagnostics says
                // the same, which the caller tells apart.
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
                    return {Kind::unowned};
                return {};
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (found->idiag_family != ends.family || found->id.idiag_sport != sourcePort ||
                found->id.idiag_dport != destinationPort ||
                std::memcmp(found->id.idiag_src, source.data(), ends.addressBytes()) != 0 ||
                std::memcmp(found->id.idiag_dst, destination.data(), ends.addressBytes()) != 0) {
                return {Kind::unowned};  // some other socket answers for these ends: ours is not there
            }
            // A socket without an inode has no program holding it any more
            // (closed, or a time-wait remnant, which the kernel reports as root's).
            if (found->idiag_inode == 0) return {Kind::unowned};
            return {Kind::owned, found->idiag_uid};
        }
        return {};
    }

private:
    FileDescriptor fd_;
    std::uint32_t sequence_ = 0;
};

// The peer's socket has our remote end as its own and our local end as its
// remote one. When the diagnostics know of no such socket, our own end of the
// connection (which we hold, so it exists) tells whether they know of TCP
// sockets at all.
DiagnosticsAnswer askDiagnostics(const Ends& ends) {
    Diagnostics diagnostics;
    auto peer = diagnostics.owner(ends, ends.remote, ends.remotePort, ends.local, ends.localPort);
    if (peer.kind != DiagnosticsAnswer::Kind::unowned) return peer;
    auto ours = diagnostics.owner(ends, ends.local, ends.localPort, ends.remote, ends.remotePort);
    if (ours.kind != DiagnosticsAnswer::Kind::owned) return {};
    return peer;
}

}  // namespace

std::optional<std::uint32_t> SocketPeer::ownerUid(int fd, const std::filesystem::path& proc) {
    const auto ends = endsOf(fd);
    if (!ends) return std::nullopt;
    const auto answer = askDiagnostics(*ends);
    switch (answer.kind) {
        case DiagnosticsAnswer::Kind::owned:
            return answer.uid;
        case DiagnosticsAnswer::Kind::unowned:
            return std::nullopt;
        case DiagnosticsAnswer::Kind::unavailable:
            break;
    }
    // Reading the table costs a pass over every TCP socket of the machine:
    // only for a kernel whose diagnostics cannot be asked.
    return ownerUidFromProc(fd, proc);
}

std::optional<std::uint32_t> SocketPeer::ownerUidFromDiagnostics(int fd) {
    const auto ends = endsOf(fd);
    if (!ends) return std::nullopt;
    const auto answer = askDiagnostics(*ends);
    if (answer.kind != DiagnosticsAnswer::Kind::owned) return std::nullopt;
    return answer.uid;
}

std::optional<std::uint32_t> SocketPeer::ownerUidFromProc(int fd, const std::filesystem::path& proc) {
    const auto ends = endsOf(fd);
    if (!ends) return std::nullopt;
    std::ifstream table(proc / "net" / (ends->family == AF_INET ? "tcp" : "tcp6"));
    if (!table) return std::nullopt;
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint32_t uid = 0;
        unsigned long timeout = 0, inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // The peer's line: its local end is our remote one, and the other way round.
        if (sameEnd(local, ends->remote, ends->addressBytes(), ends->remotePort) &&
            sameEnd(remote, ends->local, ends->addressBytes(), ends->localPort)) {
            if (inode == 0) return std::nullopt;  // no program holds it any more
            return uid;
        }
    }
    return std::nullopt;
}

bool SocketPeer::endedUnheard(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // Its end has come (we have its FIN, or it reset the connection)...
    if (info.tcpi_state != TCP_CLOSE_WAIT && info.tcpi_state != TCP_CLOSE) return false;
    // ...and nothing before it: an accepted connection has had nothing read yet.
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

std::uint32_t SocketPeer::ownUid() { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace kestrilo::platform
