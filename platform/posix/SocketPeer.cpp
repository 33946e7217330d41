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

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The ends of a connection this process made: ours is the local one, the
// server's the remote one.
std::optional<Ends> endsOf(const SocketPeer::Connection& connection) {
    Ends ends;
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, connection.localAddress.c_str(), ends.local.data()) == 1 &&
            ::inet_pton(family, connection.serverAddress.c_str(), ends.remote.data()) == 1) {
            ends.family = family;
            ends.localPort = htons(connection.localPort);
            ends.remotePort = htons(connection.serverPort);
            return ends;
        }
    }
    return std::nullopt;
}

// A listening socket: the address and port it is bound to (network order),
// and its owner.
struct ListeningSocket {
    int family = 0;
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;
    std::uint32_t uid = 0;
};

// How well `listener` matches the server's end of `ends`, as the kernel
// chooses among listeners: one bound to that very address before one bound
// to every address, one of the connection's own family before an IPv6 one
// that takes IPv4 connections as well. 0: it takes none of them.
int match(const ListeningSocket& listener, const Ends& ends) {
    if (listener.port != ends.remotePort) return 0;
    static constexpr std::array<unsigned char, 16> unspecified{};
    const std::size_t bytes = listener.family == AF_INET ? 4 : 16;
    const bool any = std::memcmp(listener.address.data(), unspecified.data(), bytes) == 0;
    if (listener.family == ends.family) {
        if (std::memcmp(listener.address.data(), ends.remote.data(), bytes) == 0) return 4;
        return any ? 3 : 0;
    }
    if (ends.family != AF_INET || listener.family != AF_INET6) return 0;
    std::array<unsigned char, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, ends.remote.data(), 4);
    if (listener.address == mapped) return 2;
    return any ? 1 : 0;
}

// The owner of the listener that takes the connection; nothing when none
// does or the best candidates belong to different users.
std::optional<std::uint32_t> listenerOwner(const Ends& ends, const std::vector<ListeningSocket>& listeners) {
    int best = 0;
    std::optional<std::uint32_t> owner;
    bool ambiguous = false;
    for (const auto& listener : listeners) {
        const int score = match(listener, ends);
        if (score == 0 || score < best) continue;
        if (score > best) {
            best = score;
            owner = listener.uid;
            ambiguous = false;
        } else if (listener.uid != owner) {
            ambiguous = true;
        }
    }
    if (ambiguous) return std::nullopt;
    return owner;
}

// The families whose listeners may take a connection of `ends`.
std::vector<int> listenerFamilies(const Ends& ends) {
    if (ends.family == AF_INET) return {AF_INET, AF_INET6};
    return {AF_INET6};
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

// "ADDRESS:PORT" of /proc/net/tcp or tcp6 as bytes and a port in network order.
bool readTableEnd(std::string_view text, std::size_t addressBytes, std::array<unsigned char, 16>& address,
                  std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon != addressBytes * 2) return false;
    try {
        for (std::size_t word = 0; word < addressBytes / 4; ++word) {
            const auto value = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(word * 8, 8)), nullptr, 16));
            std::memcpy(address.data() + word * 4, &value, 4);
        }
        port = htons(static_cast<std::uint16_t>(std::stoul(std::string(text.substr(colon + 1)), nullptr, 16)));
    } catch (...) {
        return false;
    }
    return true;
}

// One line of the table: its two ends as text, its state, owner and inode.
struct TableLine {
    std::string local, remote, state;
    std::uint32_t uid = 0;
    unsigned long inode = 0;
};

// The lines of /proc/net/tcp (or tcp6); nothing without the table.
std::optional<std::vector<TableLine>> readTable(const std::filesystem::path& proc, int family) {
    std::ifstream table(proc / "net" / (family == AF_INET ? "tcp" : "tcp6"));
    if (!table) return std::nullopt;
    std::vector<TableLine> lines;
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, queues, timer, retransmits;
        unsigned long timeout = 0;
        TableLine read;
        if (fields >> slot >> read.local >> read.remote >> read.state >> queues >> timer >> retransmits >> read.uid >>
            timeout >> read.inode)
            lines.push_back(std::move(read));
    }
    return lines;
}

// The table's listeners of `family` ("0A", TCP_LISTEN, in its state column).
std::vector<ListeningSocket> tableListeners(const std::filesystem::path& proc, int family) {
    std::vector<ListeningSocket> listeners;
    const auto lines = readTable(proc, family);
    if (!lines) return listeners;
    for (const auto& line : *lines) {
        ListeningSocket listener{.family = family, .uid = line.uid};
        if (line.state == "0A" && line.inode != 0 &&
            readTableEnd(line.local, family == AF_INET ? 4 : 16, listener.address, listener.port))
            listeners.push_back(listener);
    }
    return listeners;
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
        // Without NLM_F_DUMP: the one socket with exactly these ends.
        Request message = request(ends.family, NLM_F_REQUEST);
        message.request.idiag_states = ~0u;
        message.request.id.idiag_sport = sourcePort;
        message.request.id.idiag_dport = destinationPort;
        std::memcpy(message.request.id.idiag_src, source.data(), ends.addressBytes());
        std::memcpy(message.request.id.idiag_dst, destination.data(), ends.addressBytes());
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        if (!send(message)) return {};
        alignas(nlmsghdr) char reply[8192];
        const ssize_t got = receive(reply, sizeof reply);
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

    // Every listening TCP socket of `family`; nothing when they cannot be asked.
    std::optional<std::vector<ListeningSocket>> listeners(int family) {
        if (fd_.get() < 0) return std::nullopt;
        Request message = request(family, NLM_F_REQUEST | NLM_F_DUMP);
        message.request.idiag_states = 1u << TCP_LISTEN;
        if (!send(message)) return std::nullopt;
        std::vector<ListeningSocket> found;
        // A dump comes in as many parts as it takes, ended by NLMSG_DONE.
        for (;;) {
            alignas(nlmsghdr) char reply[16384];
            const ssize_t got = receive(reply, sizeof reply);
            if (got <= 0) return std::nullopt;
            auto remaining = static_cast<unsigned int>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_seq != sequence_) continue;  // a late answer to an earlier request
                if (header->nlmsg_type == NLMSG_DONE) return found;
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (socket->idiag_family != family || socket->idiag_inode == 0) continue;
                ListeningSocket listener{.family = family, .port = socket->id.idiag_sport, .uid = socket->idiag_uid};
                std::memcpy(listener.address.data(), socket->id.idiag_src, family == AF_INET ? 4 : 16);
                found.push_back(listener);
            }
        }
    }

private:
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 request;
    };

    // A request about the TCP sockets of `family`, numbered as the next one.
    Request request(int family, std::uint16_t flags) {
        Request message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = flags;
        message.header.nlmsg_seq = ++sequence_;
        message.request.sdiag_family = static_cast<std::uint8_t>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        return message;
    }

    bool send(const Request& message) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(fd_.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(sizeof message);
    }

    ssize_t receive(char* reply, std::size_t size) {
        ssize_t got = 0;
        do {
            got = ::recv(fd_.get(), reply, size, 0);
        } while (got < 0 && errno == EINTR);
        return got;
    }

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

// The server's end as the diagnostics know it: its socket when a program
// holds it, else the listener that holds the connection in its queue.
std::optional<std::uint32_t> serverOwnerFromDiagnostics(const Ends& ends, const DiagnosticsAnswer& answer) {
    if (answer.kind == DiagnosticsAnswer::Kind::owned) return answer.uid;
    if (answer.kind == DiagnosticsAnswer::Kind::unavailable) return std::nullopt;
    Diagnostics diagnostics;
    std::vector<ListeningSocket> listeners;
    for (const int family : listenerFamilies(ends)) {
        auto found = diagnostics.listeners(family);
        if (!found) return std::nullopt;
        listeners.insert(listeners.end(), found->begin(), found->end());
    }
    return listenerOwner(ends, listeners);
}

// The same from /proc/net/tcp and tcp6.
std::optional<std::uint32_t> serverOwnerFromTable(const Ends& ends, const std::filesystem::path& proc) {
    const auto lines = readTable(proc, ends.family);
    if (!lines) return std::nullopt;
    for (const auto& line : *lines) {
        if (sameEnd(line.local, ends.remote, ends.addressBytes(), ends.remotePort) &&
            sameEnd(line.remote, ends.local, ends.addressBytes(), ends.localPort)) {
            if (line.inode != 0) return line.uid;
            break;
        }
    }
    std::vector<ListeningSocket> listeners;
    for (const int family : listenerFamilies(ends)) {
        auto found = tableListeners(proc, family);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    return listenerOwner(ends, listeners);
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
    const auto lines = readTable(proc, ends->family);
    if (!lines) return std::nullopt;
    for (const auto& line : *lines) {
        // The peer's line: its local end is our remote one, and the other way round.
        if (sameEnd(line.local, ends->remote, ends->addressBytes(), ends->remotePort) &&
            sameEnd(line.remote, ends->local, ends->addressBytes(), ends->localPort)) {
            if (line.inode == 0) return std::nullopt;  // no program holds it any more
            return line.uid;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> SocketPeer::serverOwnerUid(const Connection& connection, const std::filesystem::path& proc) {
    const auto ends = endsOf(connection);
    if (!ends) return std::nullopt;
    const auto answer = askDiagnostics(*ends);
    if (answer.kind != DiagnosticsAnswer::Kind::unavailable) return serverOwnerFromDiagnostics(*ends, answer);
    return serverOwnerFromTable(*ends, proc);
}

std::optional<std::uint32_t> SocketPeer::serverOwnerUidFromDiagnostics(const Connection& connection) {
    const auto ends = endsOf(connection);
    if (!ends) return std::nullopt;
    return serverOwnerFromDiagnostics(*ends, askDiagnostics(*ends));
}

std::optional<std::uint32_t> SocketPeer::serverOwnerUidFromProc(const Connection& connection,
                                                                const std::filesystem::path& proc) {
    const auto ends = endsOf(connection);
    if (!ends) return std::nullopt;
    return serverOwnerFromTable(*ends, proc);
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
