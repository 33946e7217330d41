/*
 * Drives a ForegroundGuard against a simulated desktop and checks what it reports about the
 * application in front: its names and whether it fills a display. Time moves only through the
 * manual clock, and the samples after the start run when the test thread runs the main loop, so
 * each one happens at a known step. The static isFrontFullscreen is asked directly and needs
 * neither a started guard nor the loop. The last test runs a gesture engine on a road of its own
 * and reads from the transcript whether a press was paused.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/input/ForegroundGuard.h"
#include "platform/runtime/ManualClock.h"
#include "platform/sim/SimDesktop.h"
#include "tests/app/input/GestureRoad.h"

namespace kestrilo {
namespace {

using Front = ForegroundGuard::Front;
using platform::Rect;
using platform::RunningApplication;
using platform::WindowInfo;

WindowInfo window(std::int64_t pid, std::int64_t layer, Rect bounds) {
    return WindowInfo{1, pid, layer, bounds, std::nullopt};
}

class ForegroundGuardTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::SimDesktop desktop{platform::SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr}};
    std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::create("main", clock);
    ForegroundGuard guard{desktop.workspace(), desktop.windowServer(), mainLoop};

    const RunningApplication player{77, "/Applications/Player.app/Contents/MacOS/Player", "Player", "com.player"};

    void coverTheDisplay() { desktop.windows().setWindows({window(77, 0, Rect{0, 0, 1512, 982})}); }
    // The clock moves first and the loop runs second: a timer that has fallen due runs inside
    // runUntilIdle, on this thread, before the next check.
    void advance(double s) {
        clock->advance(platform::seconds(s));
        mainLoop->runUntilIdle();
    }
};

TEST_F(ForegroundGuardTest, SamplesAtStartAtEveryActivationAndEverySecond) {
    desktop.apps().launch(player);
    guard.start();
    EXPECT_EQ(guard.front(), (Front{"Player", "Player", false}));

    // With no name given, the first field still comes from the last component of the path, Other,
    // and the second stays empty.
    desktop.apps().launch({88, "/usr/games/Other", std::nullopt, std::nullopt});
    mainLoop->runUntilIdle();
    EXPECT_EQ(guard.front(), (Front{"Other", std::nullopt, false}));

    // A change without an activation shows at the next tick.
    desktop.apps().activate(77);
    // Runs the sample that the activation caused while the window list is still empty. Left
    // pending, it would run in the next advance, see the covering window and break the check at
    // half a second.
    mainLoop->runUntilIdle();
    coverTheDisplay();
    advance(0.5);
    EXPECT_FALSE(guard.front().fullscreen);
    // This completes the first full second since the start, because nothing earlier in the test
    // moved the clock.
    advance(0.5);
    EXPECT_TRUE(guard.front().fullscreen);

    // After the stop, three things that would change a live sample follow: the window goes,
    // another application launches and three ticks' worth of time passes.
    guard.stop();
    desktop.windows().setWindows({});
    desktop.apps().launch({99, std::nullopt, "Late", std::nullopt});
    advance(3);
    EXPECT_EQ(guard.front(), (Front{"Player", "Player", true}));  // the last sample stays
}

TEST_F(ForegroundGuardTest, WithoutAFrontApplicationTheSampleIsEmpty) {
    desktop.apps().launch(player);
    desktop.apps().clearFrontmost();
    // The covering window belongs to process 77, which is running but not in front, so it must not
    // count.
    coverTheDisplay();
    guard.start();
    EXPECT_EQ(guard.front(), (Front{std::nullopt, std::nullopt, false}));
}

TEST_F(ForegroundGuardTest, WithCheckingOffTheWindowListIsNotRead) {
    coverTheDisplay();
    desktop.apps().launch(player);
    guard.setCheckFullscreen(false);
    // The count is taken just before the start, so the later comparison covers the sample at the
    // start and five seconds of ticks.
    const int reads = desktop.windows().windowListReads();
    guard.start();
    advance(5);
    EXPECT_FALSE(guard.front().fullscreen);
    EXPECT_EQ(desktop.windows().windowListReads(), reads);
    // Switching the check on needs no restart: the next tick reads the list again.
    guard.setCheckFullscreen(true);
    advance(1);
    EXPECT_TRUE(guard.front().fullscreen);
}

TEST_F(ForegroundGuardTest, TheFinderIsNeverFullScreen) {
    // This window has the size, layer and owner that make the player full screen in the other
    // tests, so only the exception for the Finder can turn the answer to false.
    desktop.windows().setWindows({window(5, 0, Rect{0, 0, 1512, 982})});
    desktop.apps().launch({5, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", "Finder",
                           "com.apple.finder"});
    guard.start();
    EXPECT_EQ(guard.front(), (Front{"Finder", "Finder", false}));
    EXPECT_FALSE(ForegroundGuard::isFrontFullscreen(desktop.workspace(), desktop.windowServer()));
}

TEST_F(ForegroundGuardTest, IsFrontFullscreenJudgesTheWindowListOfThisMoment) {
    struct Case {
        std::string name;
        std::vector<WindowInfo> windows;
        std::vector<platform::SimWindowServer::Display> displays;
        bool expected;
    };
    // The display is 982.5 high and the window 982, a difference of 0.5, which still counts as
    // covering. The next row uses 983, a difference of exactly 1, which does not.
    const std::vector<platform::SimWindowServer::Display> builtIn = {{1, Rect{0, 0, 1512, 982.5}}};
    WindowInfo unreadable = window(77, 0, Rect{0, 0, 1512, 982});
    unreadable.layer.reset();
    // 77 + 2^32 is 4294967373, whose low 32 bits are 77 again. Narrowing the id before comparing
    // would take this window for the player's.
    WindowInfo hugePid = window(77 + (std::int64_t{1} << 32), 0, Rect{0, 0, 1512, 982});
    const std::vector<Case> cases = {
        {"within a point", {window(77, 0, Rect{0, 0, 1512, 982})}, builtIn, true},
        {"a full point off", {window(77, 0, Rect{0, 0, 1512, 982})}, {{1, Rect{0, 0, 1512, 983}}}, false},
        {"the second display", {window(77, 0, Rect{1512, 0, 1920, 1080})},
         {{1, Rect{0, 0, 1512, 982}}, {2, Rect{1512, 0, 1920, 1080}}}, true},
        {"another layer", {window(77, 25, Rect{0, 0, 1512, 982})}, builtIn, false},
        {"another process", {window(78, 0, Rect{0, 0, 1512, 982})}, builtIn, false},
        {"an entry without its layer", {unreadable}, builtIn, false},
        {"a process id beyond 32 bits", {hugePid}, builtIn, false},
        {"no displays", {window(77, 0, Rect{0, 0, 1512, 982})}, {}, false},
    };
    desktop.apps().launch(player);
    for (const auto& c : cases) {
        desktop.windows().setWindows(c.windows);
        desktop.windows().setDisplays(c.displays);
        EXPECT_EQ(ForegroundGuard::isFrontFullscreen(desktop.workspace(), desktop.windowServer()), c.expected)
            << c.name;
    }
    desktop.windows().setWindows({window(77, 0, Rect{0, 0, 1512, 982})});
    desktop.windows().setDisplays(builtIn);
    // Window and display are back to the pair that gave true in the first row, so the false can
    // only come from the failing list, and further down only from the missing front application.
    desktop.windows().setWindowListFails(true);
    EXPECT_FALSE(ForegroundGuard::isFrontFullscreen(desktop.workspace(), desktop.windowServer()));
    desktop.windows().setWindowListFails(false);
    desktop.apps().clearFrontmost();
    EXPECT_FALSE(ForegroundGuard::isFrontFullscreen(desktop.workspace(), desktop.windowServer()));
}

// The engine's pause decision over the guard's sample.
TEST(GestureEnginePause, AListedGameMatchesByExecutableOrNameInAnyForm) {
    struct Case {
        RunningApplication front;
        bool paused;
    };
    const std::vector<Case> cases = {
        {{10, "/opt/game/game", "Something", std::nullopt}, true},
        {{11, "C:/Games/GAME.exe", std::nullopt, std::nullopt}, true},
        {{12, "/usr/bin/launcher", "Game", std::nullopt}, true},
        {{13, "/usr/bin/launcher", "Gamer", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        testing::GestureRoad road;
        // The blank entry and the lone slash must match nothing. If either matched every
        // application, the Gamer row would come out paused.
        road.settings.games = {"Game.EXE", "   ", "/"};
        road.desktop.apps().launch(c.front);
        ASSERT_TRUE(road.start());
        road.press(testing::backButton);
        road.release(testing::backButton);
        auto t = road.transcript();
        ASSERT_FALSE(t.empty());
        // The engine's report comes before the noted verdict of the press, so the first line is
        // either the passthrough or "back down".
        EXPECT_EQ(t.front().find("passthrough") != std::string::npos, c.paused) << *c.front.executablePath;
    }
    testing::GestureRoad road;
    road.settings.games = {"Game.EXE"};
    // The same application was paused in the first row, so the switch alone makes the difference
    // here.
    road.settings.pauseInGames = false;
    road.desktop.apps().launch(cases[0].front);
    ASSERT_TRUE(road.start());
    road.press(testing::backButton);
    EXPECT_EQ(road.transcript().front(), "back down");
    road.release(testing::backButton);
}

}  // namespace
}  // namespace kestrilo
