// The swap script as "/bin/sh" runs it, with small real programs in apps of a
// temporary folder standing in for the old and the new version.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/update/UpdateSwap.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

class UpdateSwapScript : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    fs::path app = root / "Applications" / "Kestrilo.app";
    fs::path old = root / "Applications" / ".Kestrilo-old.app";
    fs::path staging = root / "updates" / "staging-1.5.0";
    fs::path staged = staging / "Kestrilo.app";
    fs::path lock = root / "runtime" / "kestrilo-swap.lock";
    fs::path started = root / "started";  // every start of an app, one line each

    void SetUp() override { fs::create_directories(lock.parent_path()); }

    void TearDown() override {
        // End every app that a swap started: each leads a session of its own.
        std::ifstream pids(root / "pids");
        for (pid_t pid; pids >> pid;) ::kill(-pid, SIGKILL);
    }

    // An app whose executable notes its name and arguments, then stays
    // running (or, when `dies`, quits at once).
    void makeApp(const fs::path& where, const std::string& name, bool dies = false) {
        const fs::path exe = where / "Contents" / "MacOS" / "Kestrilo";
        fs::create_directories(exe.parent_path());
        fs::copy_file(KESTRILO_SWAP_APP_PROBE, exe);
        fs::permissions(exe, fs::perms::owner_all);
        testing::writeFile(where / "Contents" / "Resources" / "swap-probe",
                           name + "\n" + started.string() + "\n" + (root / "pids").string() + "\n" +
                               (dies ? "die" : "stay") + "\n");
    }

    // The last app that a swap started, once it has noted itself.
    pid_t lastStarted() {
        std::ifstream pids(root / "pids");
        pid_t last = -1;
        for (pid_t pid; pids >> pid;) last = pid;
        return last;
    }

    // A process id that no longer runs.
    static pid_t goneProcess() {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }

    // Runs the script to its end; gives its exit status.
    int swap(pid_t quitting, const std::string& mode = "background") {
        const fs::path script = staging / "install.sh";
        fs::create_directories(staging);
        testing::writeFile(script, UpdateSwap::script());
        const auto result = testing::runChild("/bin/sh",
                                              {script.string(), std::to_string(quitting), staged.string(),
                                               app.string(), mode, "1.5.0", lock.string()},
                                              {});
        return result.exitCode;
    }

    std::string installLog() { return readFile(staging / "install.log").value_or("no log"); }
    // The start lines of the apps the swap opened, once `lines` of them are
    // there: an app is started detached, so its line may come a moment after
    // the script ended.
    std::string starts(std::size_t lines = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string text = readFile(started).value_or("");
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
                std::chrono::steady_clock::now() >= end)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(UpdateSwapScript, InstallsTheNewAppAndDeletesTheOldOne) {
    makeApp(app, "old");
    makeApp(staged, "new");
    EXPECT_EQ(swap(goneProcess()), 0) << installLog();
    EXPECT_EQ(starts(), "new --background\n");
    EXPECT_EQ(installLog(), "installed, " + app.string() + " running\n");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(lock)) << "the lock goes with the swap";
}

TEST_F(UpdateSwapScript, ANewAppThatDiesIsRolledBackAndTheOldOneToldWhichVersionFailed) {
    makeApp(app, "old");
    makeApp(staged, "new", /*dies=*/true);
    EXPECT_EQ(swap(goneProcess(), "settings"), 1);
    EXPECT_EQ(starts(2), "new \nold --update-failed 1.5.0\n");
    EXPECT_EQ(installLog(), app.string() + " not running 5 s after opening it, putting the old one back\n");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(UpdateSwapScript, WithoutANewAppItGivesUpBeforeTouchingTheInstalledOne) {
    makeApp(app, "old");
    fs::create_directories(staged / "Contents");
    EXPECT_EQ(swap(goneProcess()), 1);
    EXPECT_EQ(installLog(), "no app at " + staged.string() + ", keeping " + app.string() + "\n");
    EXPECT_EQ(starts(), "old --background --update-failed 1.5.0\n");
    EXPECT_TRUE(fs::exists(app / "Contents/MacOS/Kestrilo"));
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(UpdateSwapScript, TakesOverTheLockOfASwapThatDied) {
    makeApp(app, "old");
    makeApp(staged, "new");
    fs::create_directories(lock);
    const pid_t dead = goneProcess();
    testing::writeFile(lock / "pid", std::to_string(dead));
    EXPECT_EQ(swap(goneProcess()), 0) << installLog();
    EXPECT_EQ(installLog(), lock.string() + " is held by " + std::to_string(dead) +
                                ", which is no longer running, taking it over\ninstalled, " + app.string() +
                                " running\n");
}

TEST_F(UpdateSwapScript, PutsBackTheOnlyCopyThatAnInterruptedSwapSetAside) {
    makeApp(old, "old");
    makeApp(staged, "new");
    EXPECT_EQ(swap(goneProcess()), 0) << installLog();
    EXPECT_EQ(installLog(), "no " + app.string() + ", only " + old.string() +
                                " an earlier swap set aside, putting it back\ninstalled, " + app.string() +
                                " running\n");
    EXPECT_EQ(starts(), "new --background\n");
}

// A log that cannot be created (here a folder in its place) leaves the swap
// without a log, never without an app: it still installs, or still gives up
// into the old app with its failure status.
struct UnopenableLog {
    const char* name;
    bool stagedApp;  // false: nothing to install, the swap gives up
    int status;
    const char* started;
};
void PrintTo(const UnopenableLog& row, std::ostream* out) { *out << row.name; }

class UpdateSwapWithoutALog : public UpdateSwapScript, public ::testing::WithParamInterface<UnopenableLog> {};

TEST_P(UpdateSwapWithoutALog, StillEndsInARunningApp) {
    const UnopenableLog& row = GetParam();
    makeApp(app, "old");
    if (row.stagedApp)
        makeApp(staged, "new");
    else
        fs::create_directories(staged / "Contents");
    fs::create_directories(staging / "install.log");
    EXPECT_EQ(swap(goneProcess()), row.status);
    EXPECT_EQ(starts(), row.started);
    const pid_t running = lastStarted();
    ASSERT_GT(running, 0);
    EXPECT_EQ(::kill(running, 0), 0) << "the app the swap opened is running";
    EXPECT_TRUE(fs::exists(app / "Contents/MacOS/Kestrilo"));
    EXPECT_TRUE(fs::is_directory(staging / "install.log"));
    EXPECT_FALSE(fs::exists(lock));
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, UpdateSwapWithoutALog,
    ::testing::Values(UnopenableLog{"installs", true, 0, "new --background\n"},
                      UnopenableLog{"givesUpIntoTheOldApp", false, 1, "old --background --update-failed 1.5.0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Swaps on machines that the check after opening the new app must not be
// fooled by, each ending with a working app of the right version running from
// the installed place.
struct Machine {
    const char* name;
    const char* home;       // the folder the apps live in, below the test's own
    bool decoy = false;     // another process has the installed path in its command line
    bool zombie = false;    // the quitting app has ended, and is not reaped
    bool newDies = false;   // the new version exits at once
};

void PrintTo(const Machine& machine, std::ostream* out) { *out << machine.name; }

class UpdateSwapOnMachine : public UpdateSwapScript, public ::testing::WithParamInterface<Machine> {
protected:
    UpdateSwapOnMachine() {
        const fs::path home = root / GetParam().home;
        app = home / "Applications" / "Kestrilo.app";
        old = home / "Applications" / ".Kestrilo-old.app";
        staging = home / "updates" / "staging-1.5.0";
        staged = staging / "Kestrilo.app";
    }
};

TEST_P(UpdateSwapOnMachine, EndsWithTheRightVersionRunningFromTheInstalledPlace) {
    const Machine& machine = GetParam();
    makeApp(app, "old");
    makeApp(staged, "new", machine.newDies);
    const fs::path exe = app / "Contents" / "MacOS" / "Kestrilo";
    std::optional<testing::ChildProcess> decoy;
    // As a user's "tail -f" on a file of the bundle would.
    if (machine.decoy)
        decoy.emplace("/usr/bin/tail", std::vector<std::string>{"-n", "0", "-f", exe.string()},
                      testing::EnvironmentChanges{});
    pid_t quitting = goneProcess();
    if (machine.zombie) {
        quitting = ::fork();
        if (quitting == 0) ::_exit(0);
    }

    const int status = swap(quitting);
    if (machine.zombie) ::waitpid(quitting, nullptr, 0);
    if (decoy) ::kill(decoy->pid(), SIGKILL);

    if (machine.newDies) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(installLog(), app.string() + " not running 5 s after opening it, putting the old one back\n");
        EXPECT_EQ(starts(2), "new --background\nold --background --update-failed 1.5.0\n");
    } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(installLog(), "installed, " + app.string() + " running\n");
        EXPECT_EQ(starts(), "new --background\n");
    }
    const pid_t running = lastStarted();
    ASSERT_GT(running, 0);
    EXPECT_EQ(::kill(running, 0), 0) << "the app that was started last still runs";
    std::error_code error;
    EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(running) + "/exe", exe, error)) << error.message();
    const std::string expected = machine.newDies ? "old\n" : "new\n";
    EXPECT_EQ(readFile(app / "Contents" / "Resources" / "swap-probe").value_or("").substr(0, expected.size()), expected);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(lock));
}

const Machine machines[] = {
    {"AnotherProcessWithTheInstalledPath", "plain", /*decoy=*/true, false, /*newDies=*/true},
    {"AHomeWithPatternAndShellCharacters", "re+(1) [a]*?$'\" b", false, false, false},
    {"AHomeWithPatternAndShellCharactersAndANewAppThatDies", "re+(1) [a]*?$'\" b", false, false, /*newDies=*/true},
    {"TheOldAppLeftAsAZombie", "plain", false, /*zombie=*/true, false},
};
INSTANTIATE_TEST_SUITE_P(Machines, UpdateSwapOnMachine, ::testing::ValuesIn(machines),
                         [](const ::testing::TestParamInfo<Machine>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo
