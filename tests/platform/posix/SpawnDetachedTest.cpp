#include "platform/posix/SpawnDetached.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/posix/BoundedRun.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

using testing::readFile;
using testing::TemporaryFolder;

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rest of the line of `text` that begins with `name`.
std::string lineAfter(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name)) return line.substr(name.size());
    return "missing";
}

TEST(SpawnDetached, StartsInANewSessionWithNothingOfThisProcess) {
    TemporaryFolder folder;
    // Left open across exec on purpose: the child must not get it all the same.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &before);

    // The probe reports what it got once its main runs, after the loader
    // has closed what it opened itself, and ends.
    const auto report = folder / "report";
    const auto pid = spawnDetached({KESTRILO_INHERITANCE_PROBE, report.string()});
    ::sigaction(SIGUSR2, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(leaked);
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(reap(*pid), 0);
    const auto text = readFile(report);
    ASSERT_TRUE(text);

    // The child leads a session of its own.
    EXPECT_EQ(lineAfter(*text, "session "), std::to_string(*pid) + " " + std::to_string(*pid));
    EXPECT_EQ(lineAfter(*text, "SigBlk:"), "\t0000000000000000");
    // Of the ignored signals only the C library's own two above 31 remain,
    // which it sets aside for its threads; programs cannot use them.
    const auto ignored = std::stoull(lineAfter(*text, "SigIgn:"), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << lineAfter(*text, "SigIgn:");
    EXPECT_EQ(lineAfter(*text, "fds"), " 0=/dev/null 1=/dev/null 2=/dev/null");
}

TEST(SpawnDetached, AMissingProgramGivesItsErrorNumber) {
    const auto missing = spawnDetached({"/nonexistent/kestrilo"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    const auto empty = spawnDetached({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, EINVAL);
}

TEST(BoundedRunTest, GivesTheExitStatusAndStopsAToolPastItsLimits) {
    TemporaryFolder folder;
    const auto ok = BoundedRun::run({"/bin/sh", "-c", "exit 3"}, {});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 3);
    EXPECT_FALSE(ok->timedOut);

    // A file past the size limit ends the writer with SIGXFSZ.
    const auto big = BoundedRun::run(
        {"/bin/sh", "-c", "head -c 100000 /dev/zero >\"$0\"", (folder / "big").string()},
        {std::chrono::milliseconds(60000), 4096});
    ASSERT_TRUE(big.has_value());
    EXPECT_NE(big->status, 0);
    EXPECT_LE(std::filesystem::file_size(folder / "big"), 4096u);

    // A tool that outlives the time limit is killed, its whole session with it.
    const auto slow = BoundedRun::run({"/bin/sh", "-c", "sleep 30 & wait"}, {std::chrono::milliseconds(200), 1 << 20});
    ASSERT_TRUE(slow.has_value());
    EXPECT_TRUE(slow->timedOut);
    EXPECT_EQ(slow->status, 128 + SIGKILL);

    // Standard input is /dev/null: a tool that asks gets an end of file.
    const auto asks = BoundedRun::run({"/bin/sh", "-c", "read answer; [ -z \"$answer\" ]"}, {});
    ASSERT_TRUE(asks.has_value());
    EXPECT_EQ(asks->status, 0);

    const auto missing = BoundedRun::run({"/nonexistent/unzip"}, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace kestrilo::platform
