// The shared functions of the scripts that start an installed app, run under
// /bin/sh: which process ids count as running.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/shell/AppStartScript.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo {
namespace {

// What `alive` says of `pid`.
std::string aliveOf(const std::string& pid) {
    const auto result = testing::runChild(
        "/bin/sh",
        {"-c", std::string(AppStartScript::functions) + "if alive \"$1\"; then say alive; else say gone; fi", "sh", pid},
        {});
    return result.output;
}

// A child that runs until it is killed, under a name that holds what the
// state field looks like.
pid_t runningUnderATrickyName() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, "a) Z b", 0, 0, 0);
        for (;;) ::pause();
    }
    std::string name;
    for (int tries = 0; tries < 100000 && name != "a) Z b\n"; ++tries) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        name.assign(std::istreambuf_iterator<char>(comm), {});
    }
    return pid;
}

TEST(AppStartScriptTest, AliveCountsOnlyProcessesThatStillRun) {
    const pid_t tricky = runningUnderATrickyName();
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const pid_t reaped = ::fork();
    if (reaped == 0) ::_exit(0);
    ::waitpid(reaped, nullptr, 0);

    struct Row {
        const char* name;
        std::string pid;
        const char* expected;
    };
    const Row rows[] = {
        {"this test", std::to_string(::getpid()), "alive\n"},
        {"a name with \") Z \" in it", std::to_string(tricky), "alive\n"},
        {"ended, not reaped", std::to_string(zombie), "gone\n"},
        {"ended and reaped", std::to_string(reaped), "gone\n"},
        {"no id", "", "gone\n"},
        {"not a number", "1x", "gone\n"},
        {"an option of kill", "-1", "gone\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(aliveOf(row.pid), row.expected) << row.name;

    ::kill(tricky, SIGKILL);
    ::waitpid(tricky, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace kestrilo
