/*
 * Checks how the watcher decides whether the Options+ agent runs, when it looks, and what it
 * reports and logs. A test edits a set of process names and launches or ends applications in a
 * simulated workspace, then turns the main loop with settle() or pass(), where queued
 * notifications and timer ticks take effect. It then compares the scan count, the reported changes
 * and the diagnostic lines. The closing tests use the real process scan, on spawned programs and
 * on a made-up process folder of exe links.
 */
#include "app/mouse/OptionsPlusWatcher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/ManualClock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/SimWorkspace.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using platform::RunningApplication;
using testing::diagMessages;
using Lines = std::vector<std::string>;

constexpr std::int32_t kOptionsPlusPid = 501;

// The executable here is logioptionsplus, not logioptionsplus_agent, so neither the launch nor the
// end of this application proves anything about the agent.
RunningApplication optionsPlusApp() {
    return {kOptionsPlusPid, "/Applications/logioptionsplus.app/Contents/MacOS/logioptionsplus", "Logi Options+",
            "com.logi.optionsplus"};
}
RunningApplication otherApp(std::int32_t pid, std::string bundle = "com.example.editor") {
    return {pid, "/usr/bin/editor", "Editor", std::move(bundle)};
}

// Member order matters: data must exist before dataFolder reads its path, and clock before main is
// created on it. Declared first, the temporary folder is also removed last, after the environment
// variable that points to it has been dealt with.
class OptionsPlusWatcherTest : public ::testing::Test {
protected:
    testing::TemporaryFolder data;
    testing::ScopedEnvironment dataFolder{"KESTRILO_DATA", data.path().string()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::RunLoop> main = platform::RunLoop::create("main", clock);
    platform::SimWorkspace workspace;

    // The process list the watcher sees, and how often it looked.
    std::set<std::string> processes;
    // Counts calls of the injected scan, which is how the tests tell a check that found no change
    // from no check at all. Tests that build several watchers set it to zero before each one.
    int scans = 0;
    std::vector<bool> reported;

    // The scan and onChange both capture the fixture, so the watcher must not outlive it. The name
    // is turned into a std::string because a plain std::set<std::string> cannot be searched with a
    // string_view.
    std::unique_ptr<OptionsPlusWatcher> makeWatcher() {
        auto watcher = std::make_unique<OptionsPlusWatcher>(workspace, main, [this](std::string_view name) {
            ++scans;
            return processes.contains(std::string(name));
        });
        // Set after construction, so reported can hold only what comes after the first reading.
        watcher->onChange = [this](bool running) { reported.push_back(running); };
        return watcher;
    }
    // Runs what is queued without moving the clock, so a check seen after settle() alone comes
    // from a notification and not from the 3 s timer.
    void settle() { main->runUntilIdle(); }
    // Moves the clock first and then runs the loop, so that a timer falling due within the step
    // fires before the caller looks. No real time is waited for.
    void pass(double secondsPassed) {
        clock->advance(platform::seconds(secondsPassed));
        settle();
    }
    Lines lines() const { return diagMessages(data.path()); }
};

// The processes are the evidence; an application named like Options+ (on
// X11 a window's class, which anyone may set) is not.
TEST_F(OptionsPlusWatcherTest, TheFirstReadingLooksAtTheProcessesAndIsSilent) {
    struct Case {
        const char* what;
        std::vector<RunningApplication> applications;
        std::set<std::string> processes;
        bool running;
    };
    // The "neither" row lists a process called logioptionsplus: the main program without its agent
    // does not count as running.
    const std::vector<Case> cases = {
        {"an application of Options+'s identifier alone", {optionsPlusApp()}, {}, false},
        {"the agent alone", {otherApp(7)}, {"logioptionsplus_agent"}, true},
        {"both", {optionsPlusApp()}, {"logioptionsplus_agent"}, true},
        {"neither", {otherApp(7)}, {"logioptionsplus"}, false},
        {"nothing at all", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A workspace of its own for each case keeps the applications of earlier rows out. They
        // are launched before the watcher exists, so it meets them as already running.
        platform::SimWorkspace fresh;
        for (const auto& application : c.applications) fresh.launch(application);
        processes = c.processes;
        scans = 0;
        OptionsPlusWatcher watcher(fresh, main, [this](std::string_view name) {
            ++scans;
            return processes.contains(std::string(name));
        });
        EXPECT_EQ(watcher.isRunning(), c.running);
        // One scan covers both construction and isRunning(): asking for the state returns the
        // stored reading and does not look again.
        EXPECT_EQ(scans, 1);
    }
    settle();
    EXPECT_EQ(lines(), Lines{});
}

TEST_F(OptionsPlusWatcherTest, EachChangeLogsOneLineAndReportsOnce) {
    auto watcher = makeWatcher();
    watcher->start();
    EXPECT_EQ(scans, 1) << "start does not check at once";

    workspace.launch(optionsPlusApp());
    settle();
    EXPECT_EQ(scans, 2) << "a launch is a reason to look";
    EXPECT_FALSE(watcher->isRunning()) << "an application's identifier is no evidence";
    // Changing the set alone tells the watcher nothing; the unrelated launch on the next line is
    // what makes it look and find the agent.
    processes.insert("logioptionsplus_agent");
    workspace.launch(otherApp(8));
    settle();
    EXPECT_TRUE(watcher->isRunning());
    pass(3.0);
    EXPECT_TRUE(watcher->isRunning());

    // The ended application's executable is not the agent's, so the state stays true. The clock
    // stands at 3 s here: 2.5 s more makes 5.5 s, short of the next tick, and the last 0.5 s
    // reaches 6 s, where the timer finds the agent gone.
    workspace.terminate(kOptionsPlusPid);
    settle();
    EXPECT_TRUE(watcher->isRunning()) << "the agent still runs";
    processes.clear();
    pass(2.5);
    EXPECT_TRUE(watcher->isRunning()) << "no check before the 3 s are up";
    pass(0.5);
    EXPECT_FALSE(watcher->isRunning());
    pass(3.0);
    workspace.terminate(8);
    settle();

    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_EQ(lines(), (Lines{"options+: running", "options+: not running"}));
}

TEST_F(OptionsPlusWatcherTest, AWatcherThatStartsWithOptionsPlusRunningReportsNothingUntilItStops) {
    processes.insert("logioptionsplus_agent");
    auto watcher = makeWatcher();
    EXPECT_TRUE(watcher->isRunning());
    watcher->start();
    // The launch and both ticks lead to checks that read true again, and a reading equal to the
    // stored state is not reported.
    workspace.launch(otherApp(9));
    pass(3.0);
    pass(3.0);
    EXPECT_EQ(reported, std::vector<bool>{});

    processes.clear();
    workspace.terminate(9);
    settle();
    EXPECT_EQ(reported, std::vector<bool>{}) << "the editor's end is not the agent's";
    pass(3.0);
    EXPECT_EQ(reported, std::vector<bool>{false}) << "the next tick sees the agent gone";
    EXPECT_EQ(lines(), Lines{"options+: not running"});
}

TEST_F(OptionsPlusWatcherTest, AfterStopNothingCausesACheck) {
    auto watcher = makeWatcher();
    watcher->stop();  // never started: harmless
    watcher->start();
    watcher->start();  // a second set of observers and a second timer
    int before = scans;
    workspace.launch(otherApp(7));
    settle();
    EXPECT_EQ(scans, before + 1) << "both sets of observers come to one check";
    pass(3.0);
    // Counted from before the launch: one check for the launch and one from each of the two
    // timers, 1 + 2 = 3.
    EXPECT_EQ(scans, before + 3) << "each timer checks";

    watcher->stop();
    before = scans;
    // The agent appears while the watcher is stopped, so any observer or timer left over from
    // either start() would show up as a scan and a change to true.
    processes.insert("logioptionsplus_agent");
    workspace.launch(optionsPlusApp());
    workspace.terminate(7);
    pass(3.0);
    pass(30.0);
    EXPECT_EQ(scans, before);
    EXPECT_FALSE(watcher->isRunning()) << "the state keeps its last value";
    EXPECT_EQ(reported, std::vector<bool>{});

    watcher->start();
    pass(3.0);
    EXPECT_TRUE(watcher->isRunning()) << "a stopped watcher can start again";
}

// A window manager that lists hundreds of windows at once reports hundreds
// of launches, and as many ends when it takes them off: the processes are
// looked at once in the turn after them, and not at all for ends that cannot
// be the agent's.
TEST_F(OptionsPlusWatcherTest, ABurstOfLaunchesAndEndsScansTheProcessesAtMostOnceATurn) {
    enum class Step { launch, end };
    struct Case {
        const char* what;
        bool agentRuns;
        Step step;
        std::optional<std::string> executable;  // of each application launched or ended
        int scans;
    };
    // An end calls for a look only if the agent was last seen running and the ended program may
    // have been it. An unknown executable may have been, so it costs a scan; /usr/bin/editor
    // cannot have been. A launch is looked at whatever its executable.
    const std::vector<Case> cases = {
        {"launches", false, Step::launch, "/usr/bin/editor", 1},
        {"launches of processes unknown", false, Step::launch, std::nullopt, 1},
        {"ends while no agent runs", false, Step::end, "/usr/bin/editor", 0},
        {"ends of processes unknown while no agent runs", false, Step::end, std::nullopt, 0},
        {"ends of other programs while the agent runs", true, Step::end, "/usr/bin/editor", 0},
        {"ends of processes unknown while the agent runs", true, Step::end, std::nullopt, 1},
        {"ends of agents while the agent runs", true, Step::end, "/opt/logi/logioptionsplus_agent", 1},
        {"ends of replaced agents while the agent runs", true, Step::end,
         "/opt/logi/logioptionsplus_agent (deleted)", 1},
    };
    constexpr std::int32_t burst = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::SimWorkspace fresh;
        const auto application = [&](std::int32_t i) {
            return RunningApplication{1000 + i, c.executable, "Window", "com.example.window"};
        };
        processes = c.agentRuns ? std::set<std::string>{"logioptionsplus_agent"} : std::set<std::string>{};
        scans = 0;
        OptionsPlusWatcher watcher(fresh, main, [this](std::string_view name) {
            ++scans;
            return processes.contains(std::string(name));
        });
        watcher.start();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // Ends need something to end, so each round first launches the 400 applications and
            // settles. The scan those launches cause falls before the count is taken and is not
            // charged to the ends.
            if (c.step == Step::end) {
                for (std::int32_t i = 0; i < burst; ++i)
                    fresh.launch(application(i), platform::SimWorkspace::Activation::leaveFront);
                settle();
            }
            const int before = scans;
            for (std::int32_t i = 0; i < burst; ++i) {
                if (c.step == Step::launch)
                    fresh.launch(application(round * burst + i), platform::SimWorkspace::Activation::leaveFront);
                else
                    fresh.terminate(1000 + i);
            }
            settle();
            // The clock never moves in this test, so no timer tick can add to the difference.
            EXPECT_EQ(scans - before, c.scans);
        }
        EXPECT_EQ(watcher.isRunning(), c.agentRuns);
    }
}

TEST_F(OptionsPlusWatcherTest, ANotificationQueuedForAWatcherThatIsGoneDoesNothing) {
    auto watcher = makeWatcher();
    watcher->start();
    processes.insert("logioptionsplus_agent");
    workspace.launch(optionsPlusApp());
    // The launch has queued its notification but the loop has not turned yet. The watcher goes
    // first, and pass() then runs the leftover notification and moves past the time of a tick.
    watcher.reset();
    pass(3.0);
    EXPECT_EQ(reported, std::vector<bool>{});
    EXPECT_EQ(lines(), Lines{});
}

// The real process scan: a program whose executable is named like the agent,
// from a folder of its own, is found; its end is noticed on the next tick.
TEST_F(OptionsPlusWatcherTest, AnAgentProcessIsDetectedAndItsEndNoticed) {
    testing::TemporaryFolder bin;
    // Without a scan argument the watcher uses its own, which looks at the machine's real
    // processes; the clock and the workspace are still simulated.
    OptionsPlusWatcher watcher(workspace, main);
    std::vector<bool> changes;
    watcher.onChange = [&](bool running) { changes.push_back(running); };
    ASSERT_FALSE(watcher.isRunning()) << "no agent runs on the test machine";
    watcher.start();

    {
        testing::SpawnedProgram agent("/bin/sleep", bin / "agent" / "logioptionsplus_agent", {"600"});
        ASSERT_GT(agent.pid(), 0);
        // No launch is announced in the workspace for the spawned program, so the timer tick alone
        // has to find it.
        pass(3.0);
        EXPECT_TRUE(watcher.isRunning());
        agent.end();
        pass(3.0);
        EXPECT_FALSE(watcher.isRunning());
    }
    watcher.stop();
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(lines(), (Lines{"options+: running", "options+: not running"}));
}


TEST(OptionsPlusProcessScan, MatchesTheExecutablesFileNameExactly) {
    testing::TemporaryFolder bin;
    // The pid keeps the name apart from those of other test runs. The fixed part, kestrilo_probe_,
    // is exactly 15 characters, the length at which Linux cuts a process's short name, so
    // substr(0, 15) below yields what a scan by short name would have matched.
    std::string name = "kestrilo_probe_" + std::to_string(::getpid());
    testing::SpawnedProgram probe("/bin/sleep", bin / "deep" / "folder" / name, {"600"});
    ASSERT_GT(probe.pid(), 0);

    EXPECT_TRUE(OptionsPlusWatcher::isProcessRunning(name));
    EXPECT_FALSE(OptionsPlusWatcher::isProcessRunning("Kestrilo_Probe_" + std::to_string(::getpid())))
        << "the name is compared case-sensitively";
    EXPECT_FALSE(OptionsPlusWatcher::isProcessRunning(name.substr(0, 15))) << "the kernel's short name is not used";
    // A folder on the executable's path is no match; the last component alone is compared.
    EXPECT_FALSE(OptionsPlusWatcher::isProcessRunning("folder"));
    EXPECT_FALSE(OptionsPlusWatcher::isProcessRunning(""));

    // Replacing the file on disk leaves the running process; the kernel then
    // marks its executable " (deleted)".
    std::filesystem::remove(probe.path());
    EXPECT_TRUE(OptionsPlusWatcher::isProcessRunning(name));

    probe.end();
    EXPECT_FALSE(OptionsPlusWatcher::isProcessRunning(name));
}

TEST(OptionsPlusProcessScan, ReadsAProcessFolderEntryByEntry) {
    testing::TemporaryFolder proc;
    // Builds one entry like those of /proc: a folder named by the pid with an exe symlink inside.
    // The targets need not exist, since a symlink can be made to any path and the scan goes by the
    // link's text.
    auto link = [&](const std::string& pid, const std::string& target) {
        std::filesystem::create_directories(proc / pid);
        std::filesystem::create_symlink(target, proc / pid / "exe");
    };
    link("10", "/usr/bin/editor");
    link("11", "/opt/logi/LogiOptionsPlus_Agent");
    // The stray bytes in the folder part drop out with the path. The file name is bad followed by
    // a lone C3, which is expected below as bad plus one U+FFFD, the bytes EF BF BD.
    link("12", std::string("/opt/\xFF\xFE/bad\xC3"));
    link("0", "/opt/logi/zero_agent");
    link("self", "/opt/logi/self_agent");
    std::filesystem::create_directories(proc / "13");  // a kernel thread: no link
    // The mark is taken off before comparing, so old_agent matches while the name with the mark
    // still on it does not.
    link("14", "/opt/logi/old_agent (deleted)");

    struct Case {
        std::string name;
        bool running;
    };
    const std::vector<Case> cases = {
        {"editor", true},
        {"LogiOptionsPlus_Agent", true},
        {"logioptionsplus_agent", false},
        {"bad\xEF\xBF\xBD", true},  // invalid bytes read as U+FFFD
        {"zero_agent", false},       // not a process id
        {"self_agent", false},
        {"old_agent", true},
        {"old_agent (deleted)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OptionsPlusWatcher::isProcessRunning(c.name, proc.path()), c.running);
    }
    // A process folder that cannot be opened reads as "not running" and does not throw.
    EXPECT_FALSE(OptionsPlusWatcher::isProcessRunning("editor", proc / "missing"));
}

}  // namespace
}  // namespace kestrilo
