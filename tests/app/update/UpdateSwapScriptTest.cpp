// The swap script as "/bin/sh" runs it, with small apps of shell scripts in a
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
        testing::writeFile(exe, "#!/bin/sh\necho \"" + name + " $*\" >>'" + started.string() + "'\necho $$ >>'" +
                                    (root / "pids").string() + "'\n" + (dies ? "exit 1\n" : "sleep 60 & wait\n"));
        fs::permissions(exe, fs::perms::owner_all);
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

TEST_F(UpdateSwapScript, AnAppThatOutlivesBeingKilledKeepsItsPlace) {
    // A process that has ended but is not reaped answers kill -0 and does not
    // go with kill -9: the app still runs, as far as the script can tell.
    const pid_t undead = ::fork();
    if (undead == 0) ::_exit(0);
    makeApp(app, "old");
    makeApp(staged, "new");
    EXPECT_EQ(swap(undead), 1);
    ::waitpid(undead, nullptr, 0);
    const std::string id = std::to_string(undead);
    EXPECT_EQ(installLog(), id + " still running after 15 s, killing it\n" + id + " still running after kill -9, keeping " +
                                app.string() + "\n");
    EXPECT_TRUE(fs::exists(app / "Contents/MacOS/Kestrilo")) << "the only working copy stays";
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace kestrilo
