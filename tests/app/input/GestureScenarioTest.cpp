// Scripts of presses, motion, releases, clock steps and settings changes run
// against the simulated desktop: what the engine reports, what becomes of each
// back and forward event, and what the actions post.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/app/input/GestureRoad.h"

namespace kestrilo {
namespace {

using testing::backButton;
using testing::forwardButton;
using testing::GestureRoad;

// One row of the table. Runs calls world, starts the engine, calls script, and then compares the
// transcript and the posted events exactly, order included.
struct Scenario {
    // Also becomes part of the test's name, so it must be unique and made only of letters, digits
    // and underscores, as GoogleTest requires.
    std::string name;
    std::function<void(AppSettings&, platform::SimDesktop&)> world;  // before the engine starts
    std::function<void(GestureRoad&)> script;
    std::vector<std::string> transcript;
    std::vector<std::string> posted;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside Scenario. Without it
// a failure would print the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void nothing(AppSettings&, platform::SimDesktop&) {}

// Works on a copy, so the road's settings stay as they are until apply stores the result.
AppSettings changed(AppSettings s) {
    s.gestureDistanceMm = 5;
    return s;
}

// Built at the first call, so the table does not depend on the order in which static objects are
// set up. The reference stays valid for the rest of the run.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"HoldAndMoveRight",
         nothing,
         [](GestureRoad& r) {
             // The road notes a verdict only after the event's outcome is known, so the engine's
             // "back down" stands before "press back: swallowed". Motion leaves no line of its
             // own; the "back move" lines are the engine's reports.
             r.press(backButton);
             r.move(60, 0);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back move 60,0 right", "back up right 'Shottr text'",
          "release back: swallowed"},
         {"keyDown 21", "keyUp 21"}},

        {"GesturesOffLeaveTheButtonsAlone",
         [](AppSettings& s, platform::SimDesktop&) { s.enabled = false; },
         [](GestureRoad& r) {
             // With gestures off, starting still succeeds but leaves no enabled tap. The external
             // calls below reach the engine without a tap and must be ignored as well.
             EXPECT_FALSE(r.tapEnabled());
             r.press(backButton);
             r.move(60, 0);
             r.release(backButton);
             r.pressExternal("gesture", "c52b-1");
             r.moveExternal(0, -60);
             r.releaseExternal("gesture");
         },
         {"press back: passed", "release back: passed"},
         {}},

        {"PausedInFrontOfAListedGame",
         [](AppSettings&, platform::SimDesktop& d) {
             d.apps().launch({42, "/Applications/Minecraft.app/Contents/MacOS/launcher", "Minecraft", "com.mojang"});
         },
         [](GestureRoad& r) {
             // A paused press is reported once, as a passthrough. The motion and the release that
             // follow add no report from the engine, only the noted verdict that the release
             // passed.
             r.press(backButton);
             r.move(60, 0);
             r.release(backButton);
         },
         {"back passthrough 'Minecraft'", "press back: passed", "release back: passed"},
         {}},

        {"PausedInFrontOfAFullScreenApplication",
         [](AppSettings&, platform::SimDesktop& d) {
             // The window is in place before the engine starts, so the press already finds the
             // application full screen. That application has no name, yet the report still carries
             // a title.
             d.windows().setWindows({platform::WindowInfo{1, 77, 0, platform::Rect{0, 0, 1512, 982}, "Player"}});
             d.apps().launch({77, "/Applications/Player.app/Contents/MacOS/Player", std::nullopt, "com.player"});
         },
         [](GestureRoad& r) {
             r.press(forwardButton);
             r.release(forwardButton);
         },
         {"forward passthrough 'Player'", "press forward: passed", "release forward: passed"},
         {}},

        {"FullScreenDoesNotPauseWhenSwitchedOff",
         [](AppSettings& s, platform::SimDesktop& d) {
             // The desktop is as in the scenario before it apart from the application's name, so a
             // gesture goes through here because of this setting.
             s.pauseInFullscreen = false;
             d.windows().setWindows({platform::WindowInfo{1, 77, 0, platform::Rect{0, 0, 1512, 982}, "Player"}});
             d.apps().launch({77, "/Applications/Player.app/Contents/MacOS/Player", "Player", "com.player"});
         },
         [](GestureRoad& r) {
             r.press(forwardButton);
             r.move(0, -60);
             r.release(forwardButton);
         },
         {"forward down", "press forward: swallowed", "forward move 0,-60 up", "forward up up 'Mission Control'",
          "release forward: swallowed"},
         {"keyDown 126", "keyUp 126"}},

        {"ASecondButtonDuringAHoldIsSwallowedAndChangesNothing",
         nothing,
         [](GestureRoad& r) {
             // Back owns the hold from here on. Forward's press and release are both swallowed
             // without a report, so the system does not see half a click, and the motion between
             // them still counts for back.
             r.press(backButton);
             r.press(forwardButton);
             r.move(0, 60);
             r.release(forwardButton);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "press forward: swallowed", "back move 0,60 down",
          "release forward: swallowed", "back up down 'Shottr colour'", "release back: swallowed"},
         {"keyDown 23", "keyUp 23"}},

        {"ARepeatedPressIsSwallowed",
         nothing,
         [](GestureRoad& r) {
             r.press(backButton);
             // The second press neither restarts the hold nor reports "back down" again. One
             // release then ends it as a tap.
             r.press(backButton);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "press back: swallowed", "back up tap 'Back'",
          "release back: swallowed"},
         {"otherMouseDown 3", "otherMouseUp 3"}},

        {"TheWatchdogAbandonsAHoldAfterEightSeconds",
         nothing,
         [](GestureRoad& r) {
             r.press(backButton);
             r.move(20, 0);
             r.advance(7.9);
             r.move(5, 0);  // motion does not extend the hold
             // 7.9 + 0.1 reaches eight seconds counted from the press. The reported motion is the
             // running total, 20 and then 20 + 5 = 25. The late release is still swallowed,
             // because its press was.
             r.advance(0.1);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back move 20,0", "back move 25,0", "back up, no result",
          "release back: swallowed"},
         {}},

        {"TheWatchdogSendsNothingForAHoldThatFired",
         [](AppSettings& s, platform::SimDesktop&) { s.fireWhileHolding = true; },
         [](GestureRoad& r) {
             r.press(backButton);
             // With firing during the hold, the motion that completes the direction is reported as
             // the result itself, with no move line before it. The watchdog then finds nothing to
             // give up and adds no second "up".
             r.move(-60, 0);
             r.advance(8);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back up left 'DevTools'", "release back: swallowed"},
         {"keyDown 34", "keyUp 34"}},

        {"FireWhileHoldingFiresOnceDuringTheHold",
         [](AppSettings& s, platform::SimDesktop&) { s.fireWhileHolding = true; },
         [](GestureRoad& r) {
             r.press(backButton);
             r.move(60, 0);
             // On its own this motion would point down, but the hold has already fired to the
             // right, so it gives neither a report nor an action.
             r.move(0, 80);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back up right 'Shottr text'", "release back: swallowed"},
         {"keyDown 21", "keyUp 21"}},

        {"ASettingsChangeAbandonsAHoldAndItsReleaseReachesTheSystem",
         nothing,
         [](GestureRoad& r) {
             r.press(backButton);
             r.move(20, 0);
             // Ends the hold without a result. Unlike after the watchdog, the release that follows
             // is passed on to the system.
             r.apply(changed(r.settings));
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back move 20,0", "back up, no result", "release back: passed"},
         {}},

        {"ASettingsChangeAfterFiringSendsNothing",
         [](AppSettings& s, platform::SimDesktop&) { s.fireWhileHolding = true; },
         [](GestureRoad& r) {
             r.press(backButton);
             r.move(0, -60);
             // The result went out with the motion, so the change adds no "no result" line. The
             // release still passes, as it does for a hold that had not fired.
             r.apply(changed(r.settings));
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back up up 'Shottr area'", "release back: passed"},
         {"keyDown 19", "keyUp 19"}},

        {"ASettingsChangeDuringAGestureButtonHold",
         nothing,
         [](GestureRoad& r) {
             // The external calls note no verdicts, so the transcript of a gesture button holds
             // only what the engine reports.
             r.pressExternal("gesture", "c52b-1");
             r.moveExternal(0, -20);
             r.apply(changed(r.settings));
             r.releaseExternal("gesture");
         },
         {"gesture down", "gesture move 0,-20", "gesture up, no result"},
         {}},

        {"TwoMotionsTooCloseSendOneMoveButBothCount",
         nothing,
         [](GestureRoad& r) {
             r.press(backButton);
             r.move(5, 0);
             // Motions come at 0, 10 and 20 ms. The one at 10 ms is too close to the first to be
             // reported, but its distance is kept, so the next report jumps from 5 to 15. That
             // total is still short of a direction, so the release makes a tap.
             r.advance(0.01);
             r.move(5, 0);
             r.advance(0.01);
             r.move(5, 0);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back move 5,0", "back move 15,0", "back up tap 'Back'",
          "release back: swallowed"},
         {"otherMouseDown 3", "otherMouseUp 3"}},

        {"TheBackClickOfATapPassesOurOwnTap",
         nothing,
         [](GestureRoad& r) {
             r.press(backButton);
             r.release(backButton);
             // Waits until the tap's own click has been posted and has gone through the input;
             // without this, delivered could be read too early. It does not empty the posted list,
             // so Runs can read the same events again afterwards.
             r.posted();
             std::vector<std::string> clicks;
             for (const auto& e : r.desktop.input().delivered()) {
                 // The mark tells the engine's own click from the user's, which has the same
                 // button number.
                 if (SyntheticInput::isMarked(e)) clicks.push_back(testing::describe(e));
             }
             EXPECT_EQ(clicks, (std::vector<std::string>{"otherMouseDown 3", "otherMouseUp 3"}));
         },
         {"back down", "press back: swallowed", "back up tap 'Back'", "release back: swallowed"},
         {"otherMouseDown 3", "otherMouseUp 3"}},

        {"AGestureButtonHoldTakesOnlyTheMouseServiceMotion",
         nothing,
         [](GestureRoad& r) {
             r.pressExternal("gesture", "c52b-1");
             // If this counted, the total would be 200 to the right. The reported total of 0,-60
             // shows that it was left out.
             r.move(200, 0);  // tap motion is not the gesture button's
             r.moveExternal(0, -60);
             r.releaseExternal("gesture");
         },
         {"gesture down", "gesture move 0,-60 up", "gesture up up 'Copy'"},
         {"keyDown 8", "keyUp 8"}},

        {"ABackHoldIgnoresTheMouseServiceMotion",
         nothing,
         [](GestureRoad& r) {
             r.press(backButton);
             // The reverse of the scenario above: a hold that began at the tap ignores motion from
             // the mouse service, so it ends as a tap although 60 would be enough for a direction.
             r.moveExternal(0, -60);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back up tap 'Back'", "release back: swallowed"},
         {"otherMouseDown 3", "otherMouseUp 3"}},

        {"ATwoStrokeShapeOfTheGestureButton",
         nothing,
         [](GestureRoad& r) {
             r.pressExternal("gesture", std::nullopt);
             r.moveExternal(60, 0);
             // Leaves enough time between the strokes for both to be reported. The second line
             // shows the total, 60 - 120 = -60, while the result keeps the order of the strokes:
             // right, then left.
             r.advance(0.02);
             r.moveExternal(-120, 0);
             r.releaseExternal("gesture");
         },
         {"gesture down", "gesture move 60,0 right", "gesture move -60,0 rightLeft", "gesture up rightLeft 'Close'"},
         {"keyDown 13", "keyUp 13"}},

        {"AReleaseWithoutAPressAndOtherButtonsPass",
         nothing,
         [](GestureRoad& r) {
             // No press came before this one, so the system gets the release. Button 2 is not one
             // the engine handles, and it passes without a report.
             r.release(backButton);
             r.press(2);
             r.release(2);
         },
         {"release back: passed", "press button 2: passed", "release button 2: passed"},
         {}},

        {"ALostReleaseDoesNotEatTheNextHoldsRelease",
         nothing,
         [](GestureRoad& r) {
             r.press(backButton);
             r.advance(8);  // abandoned; its release never comes
             // A new press must clear the memory of the lost release. If the engine still waited
             // for it, the release below would be used up for the old hold and this gesture would
             // end without its result.
             r.press(backButton);
             r.move(60, 0);
             r.release(backButton);
         },
         {"back down", "press back: swallowed", "back up, no result", "back down", "press back: swallowed",
          "back move 60,0 right", "back up right 'Shottr text'", "release back: swallowed"},
         {"keyDown 21", "keyUp 21"}},

        {"ALostReleaseOfAGestureButton",
         nothing,
         [](GestureRoad& r) {
             r.pressExternal("gesture", "c52b-1");
             // The same loss for a button without tap events: after eight seconds the hold is
             // given up, and the next press starts a new one with its own motion total.
             r.advance(8);
             r.pressExternal("gesture", "c52b-1");
             r.moveExternal(0, -60);
             r.releaseExternal("gesture");
         },
         {"gesture down", "gesture up, no result", "gesture down", "gesture move 0,-60 up", "gesture up up 'Copy'"},
         {"keyDown 8", "keyUp 8"}},

        {"ALostReleaseOfAButtonPassedWhilePaused",
         [](AppSettings&, platform::SimDesktop& d) {
             d.apps().launch({42, "/Applications/Minecraft.app/Contents/MacOS/launcher", "Minecraft", "com.mojang"});
         },
         [](GestureRoad& r) {
             r.pressExternal("gesture", "c52b-1");  // passed through; its release never comes
             r.desktop.apps().terminate(42);
             // A second is enough for the guard's next sample, which no longer finds the game in
             // front. The press that passed earlier must not make the engine treat this one as a
             // repeat.
             r.advance(1);
             r.pressExternal("gesture", "c52b-1");
             r.moveExternal(0, -60);
             r.releaseExternal("gesture");
         },
         {"gesture passthrough 'Minecraft'", "gesture down", "gesture move 0,-60 up", "gesture up up 'Copy'"},
         {"keyDown 8", "keyUp 8"}},
    };
    return all;
}

class GestureScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(GestureScenario, Runs) {
    const Scenario& s = GetParam();
    GestureRoad road;
    // Must run before start, which builds the engine from the road's settings. Later changes reach
    // the engine through apply.
    s.world(road.settings, road.desktop);
    ASSERT_TRUE(road.start());
    s.script(road);
    EXPECT_EQ(road.transcript(), s.transcript);
    // posted waits until the actions have run, so this also catches an action too many, not only
    // one that is missing.
    EXPECT_EQ(road.posted(), s.posted);
    for (const auto& thread : road.threads()) EXPECT_EQ(thread, "Kestrilo input");
    // Every script has to end with its hold finished, whether by a release, the watchdog or a
    // settings change.
    EXPECT_FALSE(road.engine->input().holding());
}

// Gives each scenario its own test, such as Road/GestureScenario.Runs/HoldAndMoveRight, so a
// single one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Road, GestureScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrilo
