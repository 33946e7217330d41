// The run command as the README gives it, from the checkout: the X11
// try-out on an X server of the test's own, with and without a session bus,
// and a second run on a data folder that a copy already runs on.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/RunScript.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DbusPeers.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {
namespace {

using namespace std::chrono_literals;

// The world of AppWorld for a run of the script: its home and runtime
// folder, a sandbox data folder, and nothing of the caller's desktop.
EnvironmentChanges scriptEnvironment(const AppWorld& world) {
    EnvironmentChanges changes;
    for (const auto& [name, value] : world.environment(true)) changes[name] = value;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                             "KESTRILO_DESKTOP", "KESTRILO_HID", "KESTRILO_LOCAL_ACCOUNT", "KESTRILO_ACCOUNT_URL"})
        changes[name] = std::nullopt;
    return changes;
}

bool shownBuild(const std::string& output) {
    return output.find("ninja: no work to do") != std::string::npos || output.find("[1/") != std::string::npos;
}

// KESTRILO_DESKTOP=x11 KESTRILO_HID=sim scripts/run, as the README has it
// (with --background, passed on to the program, so that no settings window
// opens a browser on the test's X server): the gesture reaches the X11
// desktop, and the status menu's Quit through the control socket ends it
// cleanly, whether the item is the panel's (on a session bus) or the
// simulated desktop's (without one).
TEST(RunScript, TheX11TryOutEndsCleanlyWithAndWithoutASessionBus) {
    if (!runScriptBuildsThisBuild()) GTEST_SKIP() << "scripts/run builds build/, not the build of these tests";
    BuildFolderTurn turn;
    for (const bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "with a session bus" : "without a session bus");
        XvfbServer x;
        ASSERT_TRUE(x.running());
        DbusBuses buses;
        std::optional<FakeStatusWatcher> panel;
        AppWorld world;
        auto environment = scriptEnvironment(world);
        environment["KESTRILO_DESKTOP"] = "x11";
        environment["KESTRILO_HID"] = "sim";
        environment["DISPLAY"] = x.display();
        if (bus) {
            panel.emplace(buses.session.address());
            environment["DBUS_SESSION_BUS_ADDRESS"] = buses.session.address();
            environment["DBUS_SYSTEM_BUS_ADDRESS"] = buses.system.address();
        }
        RunScript run({"--background"}, environment, world.root() / "run.txt");
        const auto status = run.waitForExit(90s);
        const std::string output = run.output();
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("run: Kestrilo ended cleanly"), std::string::npos) << output;
        EXPECT_TRUE(shownBuild(output)) << output;
        const auto log = diagMessages(world.sandboxFolder(), LastLine::mayBeUnfinished);
        const auto logged = [&](const std::string& start) {
            return std::ranges::any_of(log, [&](const std::string& line) { return line.starts_with(start); });
        };
        EXPECT_TRUE(logged("start: desktop x11 on " + x.display()));
        EXPECT_TRUE(logged("gesture: gesture up"));
        EXPECT_TRUE(logged("mouse: c548-1: restore control 00C3 on quit"));
        if (bus) {
            ASSERT_EQ(panel->registered().size(), 1u);
            EXPECT_TRUE(panel->registered()[0].starts_with("org.kde.StatusNotifierItem-"));
        } else {
            EXPECT_TRUE(logged("desktop: no session bus"));
        }
    }
}

// scripts/run configures the build folder as scripts/test does, which built
// the program these tests run: its build finds every object up to date and
// compiles nothing, where a configuration of its own would change every
// compile command and build the whole program again. The compiler
// launchers are first taken out of the folder's cache, as a folder that
// scripts/run configured first would be: what the run sets, not what the
// cache kept from the tests' configuration, decides its commands.
TEST(RunScript, CompilesNothingThatTheTestsBuildCompiled) {
    if (!runScriptBuildsThisBuild()) GTEST_SKIP() << "scripts/run builds build/, not the build of these tests";
    BuildFolderTurn turn;
    const auto cache = std::filesystem::path(KESTRILO_SOURCE_DIR) / "build" / "CMakeCache.txt";
    std::vector<std::string> kept;
    {
        std::ifstream in(cache);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("CMAKE_CXX_COMPILER_LAUNCHER:") && !line.starts_with("CMAKE_C_COMPILER_LAUNCHER:")) {
                kept.push_back(line);
                continue;
            }
            // The entry's help lines go with it.
            while (!kept.empty() && kept.back().starts_with("//")) kept.pop_back();
        }
    }
    ASSERT_FALSE(kept.empty());
    {
        std::ofstream out(cache);
        for (const auto& line : kept) out << line << '\n';
    }
    AppWorld world;
    auto environment = scriptEnvironment(world);
    environment["KESTRILO_DESKTOP"] = "sim";
    RunScript run({"--background"}, environment, world.root() / "run.txt");
    const auto status = run.waitForExit(90s);
    const std::string output = run.output();
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(shownBuild(output)) << output;
    for (const char* compile : {"Building CXX object", "Building C object"})
        EXPECT_EQ(output.find(compile), std::string::npos) << output;
}

// A second scripts/run on a data folder that a copy runs on says so and
// ends at once, leaving the first alone: whether the first is another run
// of the script (still building or running) or a copy started otherwise.
TEST(RunScript, ASecondRunOnTheSameDataFolderSaysSoAndLeavesTheFirstAlone) {
    if (!runScriptBuildsThisBuild()) GTEST_SKIP() << "scripts/run builds build/, not the build of these tests";
    BuildFolderTurn turn;
    for (const bool scripted : {true, false}) {
        SCOPED_TRACE(scripted ? "the first is a run of the script" : "the first was started otherwise");
        AppWorld world;
        auto environment = scriptEnvironment(world);
        environment["KESTRILO_DESKTOP"] = "sim";
        const auto socket = (world.sandboxFolder() / "sim-control.sock").string();
        const auto answers = [&] { return runChild(KESTRILO_SIMCTL, {"--socket", socket, "menus"}, {}).exitCode == 0; };

        std::optional<RunScript> firstRun;
        std::optional<AppProcess> firstCopy;
        if (scripted) {
            firstRun.emplace(std::vector<std::string>{"--keep-running"}, environment, world.root() / "first.txt");
            ASSERT_TRUE(RunScript::until(90s, [&] {
                return firstRun->output().find("run: drive it with") != std::string::npos || firstRun->exitStatus();
            })) << firstRun->output();
            ASSERT_FALSE(firstRun->exitStatus()) << firstRun->output();
        } else {
            firstCopy.emplace(world, std::vector<std::string>{"--background"}, true,
                              std::map<std::string, std::string>{{"KESTRILO_DESKTOP", "sim"}});
            ASSERT_TRUE(firstCopy->awaitStarted());
            ASSERT_TRUE(AppProcess::until(answers));
        }

        RunScript second({}, environment, world.root() / "second.txt");
        const auto status = second.waitForExit(60s);
        const std::string output = second.output();
        ASSERT_TRUE(status) << "the second run hangs:\n" << output;
        EXPECT_NE(*status, 0) << output;
        EXPECT_NE(output.find("run: Kestrilo already runs on the data folder " + world.sandboxFolder().string()),
                  std::string::npos)
            << output;
        // No second copy started, and the first one still runs.
        const auto log = diagMessages(world.sandboxFolder(), LastLine::mayBeUnfinished);
        EXPECT_EQ(std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("start: sandbox="); }), 1);
        EXPECT_TRUE(answers());
        if (scripted) {
            EXPECT_FALSE(firstRun->exitStatus());
            ::kill(firstRun->pid(), SIGTERM);
            EXPECT_TRUE(firstRun->waitForExit(30s)) << firstRun->output();
        } else {
            EXPECT_FALSE(firstCopy->exitStatus());
            EXPECT_EQ(firstCopy->terminate(), 0);
        }
    }
}

}  // namespace
}  // namespace kestrilo::testing
