/*
 * Starts real children and checks what reaches them and what comes back: folder, arguments, exit
 * status, or an errno code when the start fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "platform/posix/Process.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

TEST(ProcessLaunch, RunsInTheGivenFolderAndIsReaped) {
    testing::TemporaryFolder folder;
    const auto script = folder / "write.sh";
    // printf repeats its format for each argument, so the empty one still shows, as "||". The
    // relative out.txt lands in the folder given to launch.
    testing::writeFile(script, "#!/bin/sh\nprintf '%s|' \"$(pwd)\" \"$@\" > out.txt\nexit 3\n");
    ::chmod(script.c_str(), 0755);
    auto started = Process::launch(script.string(), {"a b", "", "c"}, folder.path().string());
    ASSERT_TRUE(started) << started.error().message;
    auto status = started->wait();  // resolved by the reaper once waitpid has collected the child
    EXPECT_EQ(status, 3);
    EXPECT_EQ(testing::readFile(folder / "out.txt"), folder.path().string() + "|a b||c|");
}

TEST(ProcessLaunch, ASignalEndsWithOneHundredAndTwentyEightPlusItsNumber) {
    // $$ is the shell's own id, so it ends itself by SIGTERM, 15, and wait() gives 143.
    auto started = Process::launch("/bin/sh", {"-c", "kill -TERM $$"}, "/");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->wait(), 128 + SIGTERM);
}

TEST(ProcessLaunch, FailuresAreErrors) {
    testing::TemporaryFolder folder;
    auto missing = Process::launch((folder / "missing").string(), {}, folder.path().string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // The program exists here, so ENOENT comes from the folder.
    auto noFolder = Process::launch("/bin/true", {}, (folder / "no-such-folder").string());
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().code, ENOENT);
}

}  // namespace
}  // namespace kestrilo::platform
