// The shared functions of the scripts that start an installed app, run under
// /bin/sh: which process ids count as running, and the PATH of the app they
// start.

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
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

// What `alive` says of the id in "pid", which `setup` may set in place of
// the given one, and in which it may stand in for a command alive uses.
std::string aliveOf(const std::string& pid, const std::string& setup = "") {
    const auto result = testing::runChild(
        "/bin/sh",
        {"-c",
         std::string(AppStartScript::functions) + "pid=$1\n" + setup +
             "\nif alive \"$pid\"; then say alive; else say gone; fi",
         "sh", pid},
        {});
    return result.output;
}

// A process of the script's own that its stand-in kill, once the real one
// has reached it, kills and reaps: gone by the time alive reads /proc.
constexpr const char* reapedAfterKill = R"(sleep 30 &
pid=$!
kill() {
    command kill "$@" || return
    command kill -9 "$pid"
    wait "$pid"
    return 0
}
)";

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
        std::string setup{};
    };
    const Row rows[] = {
        {"this test", std::to_string(::getpid()), "alive\n"},
        {"a name with \") Z \" in it", std::to_string(tricky), "alive\n"},
        {"ended, not reaped", std::to_string(zombie), "gone\n"},
        {"ended and reaped", std::to_string(reaped), "gone\n"},
        {"reaped between kill -0 and the read of /proc", "", "gone\n", reapedAfterKill},
        {"no id", "", "gone\n"},
        {"not a number", "1x", "gone\n"},
        {"an option of kill", "-1", "gone\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(aliveOf(row.pid, row.setup), row.expected) << row.name;

    ::kill(tricky, SIGKILL);
    ::waitpid(tricky, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
}

TEST(AppStartScriptTest, WithoutProcKillDecidesAlone) {
    // An empty /proc in a mount namespace of its own, where one can be made.
    const std::string script = "mount -t tmpfs none /proc || exit 9\n" + std::string(AppStartScript::functions) +
                               "for pid in \"$@\"; do if alive \"$pid\"; then say alive; else say gone; fi; done";
    const pid_t reaped = ::fork();
    if (reaped == 0) ::_exit(0);
    ::waitpid(reaped, nullptr, 0);
    const auto result = testing::runChild(
        "/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, "sh", std::to_string(::getpid()), std::to_string(reaped)},
        {});
    if (result.exitCode != 0) GTEST_SKIP() << "no mount namespace of this user's own here";
    EXPECT_EQ(result.output, "alive\ngone\n");
}

// The script's own commands come from the system's folders; the app it
// starts has the PATH the script was started with, whatever it holds.
TEST(AppStartScriptTest, TheAppStartsWithThePathOfTheProgramThatRanTheScript) {
    testing::TemporaryFolder folder;
    const auto app = folder.path() / "Kestrilo.app";
    const auto exe = app / "Contents" / "MacOS" / "Kestrilo";
    std::filesystem::create_directories(exe.parent_path());
    testing::writeFile(exe, "#!/bin/sh\nprintf '%s' \"$PATH\" >\"$1\"\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    const std::string script = std::string(AppStartScript::safePath) + std::string(AppStartScript::functions) +
                               "say \"$PATH\"\nstart \"$1\" \"$2\" || exit 1\nwait \"$started\"\n";

    const std::string users[] = {
        "/home/someone/.local/bin:/usr/local/bin:/usr/bin:/bin",
        "/opt/with space/bin:/opt/it's/bin:/usr/bin",
        "",
    };
    for (const auto& path : users) {
        const auto out = folder.path() / "path.txt";
        std::filesystem::remove(out);
        const auto result =
            testing::runChild("/bin/sh", {"-c", script, "sh", app.string(), out.string()}, {{"PATH", path}});
        EXPECT_EQ(result.output, "/usr/bin:/bin:/usr/sbin:/sbin\n") << path;
        EXPECT_EQ(testing::readFile(out), path) << path;
    }
}

}  // namespace
}  // namespace kestrilo
