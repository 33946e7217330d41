// The owner of a loopback connection's other end, from each of the kernel's
// two sources, for our own user and for another one.
#include "platform/posix/SocketPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/ForeignClient.h"
#include "tests/support/ForeignServer.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

using testing::ForeignClient;
using testing::ForeignServer;

// One way to ask who owns the other end of fd. An empty result means that no owner can be named.
struct Source {
    const char* name;
    std::function<std::optional<std::uint32_t>(int fd)> ownerUid;
};

// The two kernel sources are also asked one by one, since a wrong answer from one could stay
// hidden behind the combined call.
const Source sources[] = {
    {"either", [](int fd) { return SocketPeer::ownerUid(fd); }},
    {"socket diagnostics", [](int fd) { return SocketPeer::ownerUidFromDiagnostics(fd); }},
    {"/proc/net/tcp", [](int fd) { return SocketPeer::ownerUidFromProc(fd); }},
};

// A listener on 127.0.0.1 at a port the system picks.
class Listener {
public:
    // The port is left at 0 for bind, so the system assigns a free one, and getsockname then reads
    // it back. The kernel completes connections into the listen queue by itself, which lets one
    // thread connect first and accept afterwards.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Blocks until a connection is queued. The caller owns the descriptor and closes it; a
    // negative value means failure.
    [[nodiscard]] int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Returns as soon as the connection stands in the listener's queue, accepted or not. The caller
// closes the descriptor.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(SocketPeer, OurOwnConnectionIsOurs) {
    Listener listener;
    const int client = connectTo(listener.port());
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    // The question is put to the accepted end and is about the client's end; here this process
    // holds both.
    for (const auto& source : sources) EXPECT_EQ(source.ownerUid(accepted), SocketPeer::ownUid()) << source.name;
    ::close(accepted);
    ::close(client);
}

TEST(SocketPeer, AnotherUsersConnectionIsTheirs) {
    if (!ForeignClient::possible()) GTEST_SKIP() << "only root can connect as another user";
    Listener listener;
    ForeignClient stranger(listener.port(), "");
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    for (const auto& source : sources) EXPECT_EQ(source.ownerUid(accepted), ForeignClient::nobody) << source.name;
    ::close(accepted);
    // Our end has to be closed before this call, because the outcome expected of the client is
    // that its peer closed the connection.
    EXPECT_EQ(stranger.finish(), ForeignClient::closedByPeer);
}

TEST(SocketPeer, APeerThatIsGoneOrNoSocketAtAllHasNoOwner) {
    Listener listener;
    const int client = connectTo(listener.port());
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    // Closed by its program: what remains of it belongs to no one (the
    // kernel would call it root's).
    ::close(client);
    for (const auto& source : sources) EXPECT_EQ(source.ownerUid(accepted), std::nullopt) << source.name;
    ::close(accepted);

    // A Unix socket pair is a valid descriptor without TCP ends, so there is nothing to look up in
    // either source.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    for (const auto& source : sources) EXPECT_EQ(source.ownerUid(pair[0]), std::nullopt) << source.name;
    ::close(pair[0]);
    ::close(pair[1]);
}

// Writes a /proc of our own whose TCP table has one line, for the socket with
// the ends of `fd`'s peer, owned by `uid` and held by a program.
void writeTableClaimingThePeer(const std::filesystem::path& proc, int fd, std::uint32_t uid) {
    // Both ends are taken from fd's side and swapped when written: the line describes the peer's
    // socket, so fd's remote end is its local_address.
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
    auto end = [](const sockaddr_in& address) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
        return std::string(text);
    };
    // The inode column must not be 0, since a line with inode 0 stands for a socket that no
    // program holds.
    testing::writeFile(proc / "net/tcp",
                       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                       "inode\n   0: " +
                           end(remote) + " " + end(local) + " 01 00000000:00000000 00:00000000 00000000 " +
                           std::to_string(uid) + " 0 4242 1 0000000000000000 20 4 30 10 -1\n");
}

TEST(SocketPeer, TheTableIsReadOnlyWhenTheDiagnosticsCannotBeAsked) {
    Listener listener;
    const int client = connectTo(listener.port());
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    // The table is believed where it is read: the line stands for the peer.
    testing::TemporaryFolder claimed;
    // The claimed user differs from ours on purpose, so the answer shows which source gave it.
    writeTableClaimingThePeer(claimed.path(), accepted, 4242);
    // Proves that the made-up table is readable and matches the peer. Without this, the next
    // expectation would also hold for a table that was ignored because it was malformed.
    ASSERT_EQ(SocketPeer::ownerUidFromProc(accepted, claimed.path()), 4242u);
    // A live peer: the diagnostics answer.
    EXPECT_EQ(SocketPeer::ownerUid(accepted, claimed.path()), SocketPeer::ownUid());
    // A peer that has closed its end (a remnant no program holds is left):
    // the diagnostics say so, and that is the answer, however the table reads.
    ::close(client);
    // The end of the connection is waited for, up to 20 seconds, so that the question is not asked
    // while the peer still counts as open.
    pollfd ended{accepted, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&ended, 1, 20'000), 1);
    testing::TemporaryFolder ours;
    // This table names our own user, so falling back to it would turn a peer that is gone into one
    // of ours.
    writeTableClaimingThePeer(ours.path(), accepted, SocketPeer::ownUid());
    EXPECT_EQ(SocketPeer::ownerUid(accepted, ours.path()), std::nullopt);
    ::close(accepted);
}

// Both halves of the condition matter: the peer has ended, and it sent nothing before that.
// Silence alone is not an end, and a request followed by a close was heard.
TEST(SocketPeer, APeerThatEndedWithoutAByteHasEndedUnheard) {
    enum class Then { stayOpen, close, reset };
    struct Case {
        const char* name;
        std::string sent;
        Then then;
        bool endedUnheard;
    } cases[] = {
        {"silent and open", "", Then::stayOpen, false},
        {"a request, open", "GET / HTTP/1.1\r\n\r\n", Then::stayOpen, false},
        {"closed at once", "", Then::close, true},
        {"reset at once", "", Then::reset, true},
        {"a request, then closed", "GET / HTTP/1.1\r\n\r\n", Then::close, false},
    };
    for (const auto& c : cases) {
        Listener listener;
        const int client = connectTo(listener.port());
        const int accepted = listener.accept();
        ASSERT_GE(accepted, 0) << c.name;
        // send has to take the whole request, 18 bytes here; ssize gives a signed length to
        // compare with its result.
        if (!c.sent.empty()) ASSERT_EQ(::send(client, c.sent.data(), c.sent.size(), 0), std::ssize(c.sent)) << c.name;
        if (c.then == Then::reset) {
            // Lingering for zero seconds makes close send a reset in place of the ordinary end of
            // stream.
            const linger now{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        if (c.then != Then::stayOpen) ::close(client);
        // What was sent, and the end, have arrived.
        pollfd arrived{accepted, static_cast<short>(c.then == Then::stayOpen ? POLLIN : POLLRDHUP), 0};
        // The silent, open case is left out because nothing will ever arrive there and the poll
        // would run into its time limit. A reset also wakes the poll, since errors and hang-ups
        // are reported whatever was asked for.
        if (c.then != Then::stayOpen || !c.sent.empty()) ASSERT_EQ(::poll(&arrived, 1, 20'000), 1) << c.name;
        // Nothing has been read from the accepted end, so in the request cases the bytes still lie
        // in its queue when this is asked.
        EXPECT_EQ(SocketPeer::endedUnheard(accepted), c.endedUnheard) << c.name;
        ::close(accepted);
        // In the other cases client is closed already, and its number must not be closed a second
        // time.
        if (c.then == Then::stayOpen) ::close(client);
    }
}

// The ends of the connection `fd` made, as a transport reports them.
SocketPeer::Connection connectionOf(int fd) {
    // Called with the client's descriptor: getsockname gives our end and getpeername the server's.
    // The result holds texts and host-order ports, so the server can be looked up without a
    // descriptor of its own.
    sockaddr_in local{}, server{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof server;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &length);
    char localText[INET_ADDRSTRLEN], serverText[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &local.sin_addr, localText, sizeof localText);
    ::inet_ntop(AF_INET, &server.sin_addr, serverText, sizeof serverText);
    return {localText, ntohs(local.sin_port), serverText, ntohs(server.sin_port)};
}

// The counterpart of Source for a client that asks about its server; it takes the two ends because
// the server's socket is not ours to query.
struct ServerSource {
    const char* name;
    std::function<std::optional<std::uint32_t>(const SocketPeer::Connection&)> ownerUid;
};

// As with sources, the combined call comes first, then each kernel source alone.
const ServerSource serverSources[] = {
    {"either", [](const auto& c) { return SocketPeer::serverOwnerUid(c); }},
    {"socket diagnostics", [](const auto& c) { return SocketPeer::serverOwnerUidFromDiagnostics(c); }},
    {"/proc/net/tcp", [](const auto& c) { return SocketPeer::serverOwnerUidFromProc(c); }},
};

// A server holds a connection it has not taken from its queue yet through
// its listener: before and after accept, the server's owner answers.
TEST(SocketPeer, TheServersEndOfOurConnectionIsOursBeforeAndAfterItIsAccepted) {
    Listener listener;
    const int client = connectTo(listener.port());
    // The ends stay the same when the server accepts, so one value serves both rounds.
    const auto connection = connectionOf(client);
    for (const auto& source : serverSources)
        EXPECT_EQ(source.ownerUid(connection), SocketPeer::ownUid()) << source.name << ", queued";
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    for (const auto& source : serverSources)
        EXPECT_EQ(source.ownerUid(connection), SocketPeer::ownUid()) << source.name << ", accepted";
    ::close(accepted);
    ::close(client);
}

TEST(SocketPeer, AnotherUsersServerIsTheirs) {
    if (!ForeignServer::possible()) GTEST_SKIP() << "only root can serve as another user";
    ForeignServer stranger("");
    // Port 0 would mean that there is no server to connect to.
    ASSERT_NE(stranger.port(), 0);
    const int client = connectTo(stranger.port());
    const auto connection = connectionOf(client);
    for (const auto& source : serverSources)
        EXPECT_EQ(source.ownerUid(connection), ForeignServer::nobody) << source.name;
    ::close(client);
    // Our connection is closed first, then the server is ended and its outcome checked.
    EXPECT_EQ(stranger.finish(), ForeignServer::stopped);
}

// Where only the table can be read, the listener's line answers for a
// connection in its queue, and one of two users' listeners for no one.
TEST(SocketPeer, TheTableAnswersForAQueuedConnectionByItsListener) {
    // The connection is real and stays unaccepted, while the tables below are made up and hold no
    // line for the connection itself. Only a listener's line can therefore give an answer.
    Listener listener;
    const int client = connectTo(listener.port());
    const auto connection = connectionOf(client);
    char port[8];
    // The table writes ports as four hexadecimal digits, so port 8080 would be 1F90.
    std::snprintf(port, sizeof port, "%04X", listener.port());
    // Builds a listener's line: the remote end is all zeros because a listener has no peer. The
    // user and the inode vary, since they decide whom the line speaks for and whether it counts.
    auto line = [&](const char* address, std::uint32_t uid, unsigned inode) {
        return std::string("   0: ") + address + ":" + port + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
               std::to_string(uid) + " 0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
    };
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    struct Case {
        const char* what;
        std::string tcp, tcp6;
        std::optional<std::uint32_t> owner;
    };
    const Case cases[] = {
        {"a listener on the address", line("0100007F", 4242, 7), "", 4242u},
        {"a listener on every address", line("00000000", 4242, 7), "", 4242u},
        {"one on the address before one on every address", line("00000000", 5353, 8) + line("0100007F", 4242, 7), "",
         4242u},
        {"an IPv6 one on every address", "", line("00000000000000000000000000000000", 4242, 7), 4242u},
        {"two users' on the address", line("0100007F", 4242, 7) + line("0100007F", 5353, 8), "", std::nullopt},
        {"a line without a socket", line("0100007F", 4242, 0), "", std::nullopt},
        {"none on the port", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TemporaryFolder proc;
        // Both files are written in each case, with the header alone where there is no line, so an
        // empty answer comes from the lines and not from a file that is absent.
        testing::writeFile(proc.path() / "net/tcp", header + c.tcp);
        testing::writeFile(proc.path() / "net/tcp6", header + c.tcp6);
        // The IPv4 connection is also answered from the IPv6 table, because an IPv6 listener on
        // every address can take IPv4 connections too.
        EXPECT_EQ(SocketPeer::serverOwnerUidFromProc(connection, proc.path()), c.owner) << c.what;
    }
    ::close(client);
}

TEST(SocketPeer, WithoutATableTheProcSourceKnowsNothing) {
    Listener listener;
    const int client = connectTo(listener.port());
    const int accepted = listener.accept();
    // The folder stands in for /proc without net/tcp. The connection is live, so the missing table
    // is the only reason for having no answer.
    testing::TemporaryFolder empty;
    EXPECT_EQ(SocketPeer::ownerUidFromProc(accepted, empty.path()), std::nullopt);
    ::close(accepted);
    ::close(client);
}

}  // namespace
}  // namespace kestrilo::platform
