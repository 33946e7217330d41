// Every way this program starts a child hands it descriptors 0-2 and nothing
// else, also what was opened without close-on-exec.
#include "platform/posix/ChildDescriptors.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/BoundedRun.h"
#include "platform/posix/Process.h"
#include "platform/posix/SpawnDetached.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

TEST(ChildDescriptors, EveryWayOfStartingAChildPassesOnlyTheStandardOnes) {
    testing::TemporaryFolder folder;
    // Held across every start, as a library's wake-up pair may be.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    struct Way {
        std::string name;
        // Runs the argument list to its end.
        std::function<bool(const std::vector<std::string>&)> run;
    };
    const Way ways[] = {
        {"launch",
         [](const std::vector<std::string>& a) {
             auto started = Process::launch(a[0], {a.begin() + 1, a.end()}, "");
             return started && started->wait() == 0;
         }},
        {"spawnDetached",
         [](const std::vector<std::string>& a) {
             auto pid = spawnDetached(a);
             int status = 0;
             while (pid && ::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
             return pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
         }},
        {"BoundedRun",
         [](const std::vector<std::string>& a) {
             auto run = BoundedRun::run(a, {});
             return run && run->status == 0;
         }},
    };
    for (const Way& way : ways) {
        const auto out = folder / (way.name + ".txt");
        // ls lists its own table; the one entry above 2 is the folder it reads.
        ASSERT_TRUE(way.run({"/bin/sh", "-c", "exec ls /proc/self/fd > '" + out.string() + "'"})) << way.name;
        EXPECT_EQ(testing::readFile(out), "0\n1\n2\n3\n") << way.name;
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace kestrilo::platform
