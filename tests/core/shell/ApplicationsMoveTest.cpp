// The offer's decision table and the reopen script, run under /bin/sh with
// small real programs in bundles of a temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/shell/ApplicationsMove.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using Decision = ApplicationsMove::Decision;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::filesystem::path kInstalled = "/home/u/Applications/Kestrilo.app";

TEST(ApplicationsMoveTest, TheDecisionTable) {
    struct Row {
        const char* name;
        std::filesystem::path bundle;
        std::map<std::string, std::string> environment;
        bool movable;
        std::set<std::filesystem::path> declined;
        Decision expected;
    };
    const Row rows[] = {
        {"bareExecutable", "/home/u/src/build/kestrilo", {}, true, {}, Decision::stay},
        {"appWithOtherCase", "/home/u/Downloads/Kestrilo.APP", {}, true, {}, Decision::stay},
        {"installed", kInstalled, {}, true, {}, Decision::stay},
        {"sandbox", "/home/u/Downloads/Kestrilo.app", {{"KESTRILO_DATA", "/tmp/d"}}, true, {}, Decision::stay},
        {"emptySandboxVariable", "/home/u/Downloads/Kestrilo.app", {{"KESTRILO_DATA", ""}}, true, {}, Decision::move},
        {"declined", "/home/u/Downloads/Kestrilo.app", {}, true, {"/home/u/Downloads/Kestrilo.app"}, Decision::stay},
        {"translocated", "/private/var/folders/x/AppTranslocation/ABC/d/Kestrilo.app", {}, true, {}, Decision::copy},
        {"readOnly", "/media/disk/Kestrilo.app", {}, false, {}, Decision::copy},
        {"downloads", "/home/u/Downloads/Kestrilo.app", {}, true, {}, Decision::move},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ApplicationsMove::of(row.bundle, row.environment, row.movable, row.declined, kInstalled),
                  row.expected)
            << row.name;
    EXPECT_TRUE(ApplicationsMove::isTranslocated("/a/AppTranslocation/b"));
    EXPECT_FALSE(ApplicationsMove::isTranslocated("/a/AppTranslocation"));
    EXPECT_EQ(ApplicationsMove::stagedPath(kInstalled), "/home/u/Applications/.Kestrilo-new.app");
}

TEST(ApplicationsMoveTest, TheReopenArgumentsCarryThePathsAsParameters) {
    auto arguments = ApplicationsMove::reopen(4242, kInstalled, "/home/u/Down loads/Kestrilo.app");
    ASSERT_EQ(arguments.size(), 7u);
    EXPECT_EQ(arguments[0], "/bin/sh");
    EXPECT_EQ(arguments[1], "-c");
    EXPECT_EQ(arguments[3], "kestrilo-move");
    EXPECT_EQ(arguments[4], "4242");
    EXPECT_EQ(arguments[5], kInstalled.string());
    EXPECT_EQ(arguments[6], "/home/u/Down loads/Kestrilo.app");
    // No path is part of the script's own text.
    EXPECT_EQ(arguments[2].find("/home/u"), std::string::npos);
}

// The pid of a process that has ended and been reaped.
pid_t endedProcess() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// The reopen script with real programs in bundles of a temporary folder
// standing in for the installed copy and the original.
class ReopenScriptTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    fs::path installed = root / "Applications with space" / "Kestrilo.app";
    fs::path original = root / "Down$loads" / "Kestrilo.app";
    fs::path started = root / "started";  // every start of a bundle, one line each

    void TearDown() override {
        // Each started bundle leads a session of its own.
        std::ifstream pids(root / "pids");
        for (pid_t pid; pids >> pid;) ::kill(-pid, SIGKILL);
    }

    // A bundle whose executable notes its name and arguments, then stays
    // running (or, when `dies`, quits at once).
    void makeBundle(const fs::path& bundle, const std::string& name, bool dies = false) {
        const fs::path exe = bundle / "Contents" / "MacOS" / "Kestrilo";
        fs::create_directories(exe.parent_path());
        fs::copy_file(KESTRILO_SWAP_APP_PROBE, exe);
        fs::permissions(exe, fs::perms::owner_all);
        testing::writeFile(bundle / "Contents" / "Resources" / "swap-probe",
                           name + "\n" + started.string() + "\n" + (root / "pids").string() + "\n" +
                               (dies ? "die" : "stay") + "\n");
    }

    testing::ChildResult runScript(pid_t quitting) {
        auto arguments = ApplicationsMove::reopen(quitting, installed, original);
        std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        return testing::runChild(arguments[0], rest, {});
    }

    // The start lines of the bundles the script opened, once `lines` of them
    // are there: a bundle is started detached, so its line may come a moment
    // after the script ended. No arguments: "installed " alone.
    std::string starts(std::size_t lines = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string text = testing::readFile(started).value_or("");
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
                std::chrono::steady_clock::now() >= end)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The last bundle that the script started still runs, from `bundle`.
    void expectLastStartedRuns(const fs::path& bundle) {
        std::ifstream pids(root / "pids");
        pid_t last = -1;
        for (pid_t pid; pids >> pid;) last = pid;
        ASSERT_GT(last, 0);
        EXPECT_EQ(::kill(last, 0), 0);
        std::error_code error;
        EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(last) + "/exe", bundle / "Contents/MacOS/Kestrilo", error))
            << error.message();
    }
};

TEST_F(ReopenScriptTest, StartsTheInstalledCopyAndEndsWell) {
    makeBundle(installed, "installed");
    makeBundle(original, "original");
    auto result = runScript(endedProcess());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(starts(), "installed \n") << "the installed copy alone, with no arguments";
    expectLastStartedRuns(installed);
}

TEST_F(ReopenScriptTest, FallsBackToTheOriginalWhenTheInstalledCopyCannotStart) {
    makeBundle(original, "original");
    auto result = runScript(endedProcess());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "could not open " + installed.string() + ", opening " + original.string() + "\n");
    EXPECT_EQ(starts(), "original \n");
    expectLastStartedRuns(original);
}

TEST_F(ReopenScriptTest, FallsBackToTheOriginalWhenTheInstalledCopyIsNotRunningLater) {
    makeBundle(installed, "installed", /*dies=*/true);
    makeBundle(original, "original");
    auto result = runScript(endedProcess());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, installed.string() + " not running 5 s after opening it, opening " + original.string() + "\n");
    EXPECT_EQ(starts(2), "installed \noriginal \n");
    expectLastStartedRuns(original);
}

// Machines that the check after opening the installed copy must not be fooled
// by, each ending with one bundle running: the installed copy, or the original
// when the installed one quits at once.
struct Machine {
    const char* name;
    const char* home;              // the folder the bundles live in, below the test's own
    bool decoy = false;            // another process has the installed path in its command line
    bool zombie = false;           // the quitting process has ended, and is not reaped
    bool installedDies = false;    // the installed copy exits at once
};

void PrintTo(const Machine& machine, std::ostream* out) { *out << machine.name; }

class ReopenScriptOnMachine : public ReopenScriptTest, public ::testing::WithParamInterface<Machine> {
protected:
    ReopenScriptOnMachine() {
        const fs::path home = root / GetParam().home;
        installed = home / "Applications" / "Kestrilo.app";
        original = home / "Downloads" / "Kestrilo.app";
    }
};

TEST_P(ReopenScriptOnMachine, EndsWithOneBundleRunning) {
    const Machine& machine = GetParam();
    makeBundle(installed, "installed", machine.installedDies);
    makeBundle(original, "original");
    std::optional<testing::ChildProcess> decoy;
    // As a user's "tail -f" on a file of the bundle would.
    if (machine.decoy)
        decoy.emplace("/usr/bin/tail",
                      std::vector<std::string>{"-n", "0", "-f", (installed / "Contents/MacOS/Kestrilo").string()},
                      testing::EnvironmentChanges{});
    pid_t quitting = endedProcess();
    if (machine.zombie) {
        quitting = ::fork();
        if (quitting == 0) ::_exit(0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(quitting), &info, WEXITED | WNOWAIT), 0) << "ended, not reaped";
    }

    const auto result = runScript(quitting);
    if (machine.zombie) ::waitpid(quitting, nullptr, 0);
    if (decoy) ::kill(decoy->pid(), SIGKILL);

    if (machine.installedDies) {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output,
                  installed.string() + " not running 5 s after opening it, opening " + original.string() + "\n");
        EXPECT_EQ(starts(2), "installed \noriginal \n");
        expectLastStartedRuns(original);
    } else {
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(starts(), "installed \n");
        expectLastStartedRuns(installed);
    }
}

const Machine machines[] = {
    {"AnotherProcessWithTheInstalledPath", "plain", /*decoy=*/true, false, /*installedDies=*/true},
    {"AHomeWithPatternAndShellCharacters", "re+(1) [a]*?$'\" b", false, false, false},
    // dash's echo would read the backslash as an escape and cut the line short.
    {"AHomeWithABackslashAndAnInstalledCopyThatDies", "re+(1) [a]*?$'\" b\\c", false, false, /*installedDies=*/true},
    {"TheQuittingProcessLeftAsAZombie", "plain", false, /*zombie=*/true, false},
};
INSTANTIATE_TEST_SUITE_P(Machines, ReopenScriptOnMachine, ::testing::ValuesIn(machines),
                         [](const ::testing::TestParamInfo<Machine>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo
