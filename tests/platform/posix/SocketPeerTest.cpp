// The owner of a loopback connection's other end, from each of the kernel's
// two sources, for our own user and for another one.
#include "platform/posix/SocketPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/ForeignClient.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

using testing::ForeignClient;

struct Source {
    const char* name;
    std::function<std::optional<std::uint32_t>(int fd)> ownerUid;
};

const Source sources[] = {
    {"either", [](int fd) { return SocketPeer::ownerUid(fd); }},
    {"socket diagnostics", [](int fd) { return SocketPeer::ownerUidFromDiagnostics(fd); }},
    {"/proc/net/tcp", [](int fd) { return SocketPeer::ownerUidFromProc(fd); }},
};

// A listener on 127.0.0.1 at a port the system picks.
class Listener {
public:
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
    [[nodiscard]] int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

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

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    for (const auto& source : sources) EXPECT_EQ(source.ownerUid(pair[0]), std::nullopt) << source.name;
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(SocketPeer, WithoutATableTheProcSourceKnowsNothing) {
    Listener listener;
    const int client = connectTo(listener.port());
    const int accepted = listener.accept();
    testing::TemporaryFolder empty;
    EXPECT_EQ(SocketPeer::ownerUidFromProc(accepted, empty.path()), std::nullopt);
    ::close(accepted);
    ::close(client);
}

}  // namespace
}  // namespace kestrilo::platform
