/*
 * Exercises notifications sent between processes as Unix datagrams. Each observer is reached
 * through a socket file whose name begins with a digest of the observed name, and the datagram
 * carries the name itself, which is compared on arrival. The callbacks run on the fixture's loop,
 * so a test posts, calls deliver and only then looks at its counters. Refused datagrams leave the
 * counters alone and add a line to the fixture's list.
 */
#include "platform/posix/SocketNotificationCenter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/runtime/RunLoop.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

using platform::SocketNotificationCenter;

class Notifications : public ::testing::Test {
protected:
    // The fixture's members, center included, are already built when this runs; the mode is in
    // place before a test observes or posts.
    void SetUp() override { ::chmod(root.path().c_str(), 0700); }

    // Observes `name`, counting deliveries.
    platform::Subscription count(const std::string& name, int& counter) {
        // The callback keeps a reference, so the counter must outlive the subscription; the tests
        // declare it first.
        return center.observe(name, loop, [&counter] { ++counter; });
    }
    void deliver() { loop->runUntilIdle(); }

    // Sends `payload` to every socket of `name`'s digest, from a child that
    // first drops to `uid` (when given) after connecting.
    void sendFromChild(const std::string& name, const std::string& payload, std::optional<uid_t> uid) {
        // The paths are gathered in the parent, where an empty list fails the test; a child with
        // nothing to send would exit with 0.
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::directory_iterator(center.folder()))
            if (entry.path().filename().string().starts_with(SocketNotificationCenter::digest(name)))
                paths.push_back(entry.path().string());
        ASSERT_FALSE(paths.empty());
        const pid_t child = ::fork();
        // The child is a copy of the test process and leaves through _exit, so that no test
        // reporting or exit handlers run twice. Its status tells which step failed: 2 connect, 3
        // the change of user, 4 send.
        if (child == 0) {
            for (const auto& path : paths) {
                const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                // Connecting comes before the change of user, because another user could not get
                // through the owner-only root to the socket.
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
                // The group goes first: after setuid the process may no longer change it.
                if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
                if (::send(fd, payload.data(), payload.size(), 0) < 0) ::_exit(4);
            }
            ::_exit(0);
        }
        int status = 0;
        // Once the child has ended, its datagrams already wait in the sockets' queues, so a
        // following deliver can find them.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    // The order of these members matters: center uses root's path, and its callback uses mutex and
    // refused, so it is built last and destroyed first.
    TemporaryFolder root;
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create("observer");
    std::mutex mutex;
    std::vector<std::string> refused;
    SocketNotificationCenter center{root.path(), [this](const std::string& line) {
                                        std::lock_guard lock(mutex);
                                        refused.push_back(line);
                                    }};
};

TEST_F(Notifications, ReachEveryObserverOfTheExactNameOnly) {
    int show = 0, showAgain = 0, sandbox = 0;
    auto a = count("com.mavendel.kestrilo.show", show);
    auto b = count("com.mavendel.kestrilo.show", showAgain);
    auto c = count("com.mavendel.kestrilo.show.sandbox", sandbox);
    center.post("com.mavendel.kestrilo.show");
    deliver();
    EXPECT_EQ(show, 1);
    EXPECT_EQ(showAgain, 1);
    EXPECT_EQ(sandbox, 0);
    center.post("com.mavendel.kestrilo.show.sandbox");
    // A name that is only the beginning of an observed one must reach nobody.
    center.post("com.mavendel.kestrilo.sho");
    deliver();
    EXPECT_EQ(show, 1);
    EXPECT_EQ(sandbox, 1);
    b.cancel();
    center.post("com.mavendel.kestrilo.show");
    deliver();
    EXPECT_EQ(show, 2);
    EXPECT_EQ(showAgain, 1);
    EXPECT_TRUE(refused.empty());
}

TEST_F(Notifications, APostWithoutObserversIsLostAndAGoneObserversSocketIsCleared) {
    center.post("nobody.listens");  // no error, nothing kept
    int seen = 0;
    {
        auto gone = count("late", seen);
    }
    // A socket file left behind by an observer that ended without removing it.
    const auto stale = center.folder() / (SocketNotificationCenter::digest("late") + ".99999.0.sock");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    // bind creates the file and close does not remove it, which leaves a path that nobody receives
    // on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    auto observer = count("late", seen);
    center.post("late");
    deliver();
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(std::filesystem::exists(stale));
    observer.cancel();
    // Cancelling removes the observer's own socket file too.
    EXPECT_TRUE(std::filesystem::is_empty(center.folder()));
}

TEST_F(Notifications, ADatagramWithAnotherNameIsRefused) {
    int seen = 0;
    auto observer = count("com.mavendel.kestrilo.show", seen);
    sendFromChild("com.mavendel.kestrilo.show", "com.mavendel.kestrilo.show.evil", std::nullopt);
    // One payload merely extends the right name, the other is far longer than it; the exact name
    // sent last still arrives, so refusals do not stop the socket.
    sendFromChild("com.mavendel.kestrilo.show", std::string(600, 'x'), std::nullopt);
    sendFromChild("com.mavendel.kestrilo.show", "com.mavendel.kestrilo.show", std::nullopt);
    deliver();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(refused, (std::vector<std::string>(2, "notification: REFUSED a datagram on com.mavendel.kestrilo.show: another name")));
}

TEST_F(Notifications, ADatagramFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can send as another user";
    int seen = 0;
    auto observer = count("com.mavendel.kestrilo.show", seen);
    // The payload is right, so only the sender's user can be the ground for refusal.
    sendFromChild("com.mavendel.kestrilo.show", "com.mavendel.kestrilo.show", 65534);
    deliver();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(refused, (std::vector<std::string>{"notification: REFUSED a datagram on com.mavendel.kestrilo.show: from user 65534"}));
}

}  // namespace
}  // namespace kestrilo::testing
