// The input loop's life (start, stop, update around them), its tap, the
// cursor freeze on every way out of a hold, and the gesture log line.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/input/InputLoop.h"
#include "tests/app/input/GestureRoad.h"
#include "tests/app/input/InputTestSupport.h"

namespace kestrilo {
namespace {

using testing::backButton;
using testing::DiagSince;
using testing::GestureRoad;

TEST(InputLoopLife, StopBeforeStartReturnsAndUpdateBeforeStartTakesEffect) {
    GestureRoad road;
    road.makeEngine();
    InputLoop& loop = road.engine->input();
    loop.stop();
    EXPECT_EQ(loop.runLoop(), nullptr);

    AppSettings off = road.settings;
    off.enabled = false;
    road.engine->apply(off);
    DiagSince log;
    ASSERT_TRUE(road.start());
    EXPECT_FALSE(road.tapEnabled());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"input: tap installed, enabled false"});
    EXPECT_EQ(road.press(backButton), "passed");

    road.apply(road.settings = testing::roadSettings());
    EXPECT_TRUE(road.tapEnabled());
    EXPECT_EQ(road.press(backButton), "swallowed");
    EXPECT_TRUE(loop.holding());
    EXPECT_EQ(road.release(backButton), "swallowed");
    EXPECT_FALSE(loop.holding());
}

TEST(InputLoopLife, WithoutTrustTheTapFailsAndAStartLaterSucceeds) {
    GestureRoad road;
    road.desktop.trust().setTrusted(false);
    DiagSince log;
    EXPECT_FALSE(road.start());
    EXPECT_FALSE(road.engine->isRunning());
    EXPECT_EQ(road.engine->input().runLoop(), nullptr);
    EXPECT_TRUE(road.desktop.input().taps().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"input: tapCreate FAILED (no Accessibility permission?)"});

    road.desktop.trust().setTrusted(true);
    EXPECT_TRUE(road.start());
    EXPECT_TRUE(road.engine->isRunning());
    EXPECT_TRUE(road.engine->start());  // already running: at once
    ASSERT_EQ(road.desktop.input().taps().size(), 1u);
    const auto tap = road.desktop.input().taps()[0];
    EXPECT_EQ(tap.location, platform::EventTap::Location::session);
    EXPECT_EQ(tap.placement, platform::EventTap::Placement::headInsert);
    EXPECT_EQ(tap.options, platform::EventTap::Options::defaultFilter);
    EXPECT_EQ(tap.mask, (1u << 25) | (1u << 26) | (1u << 27) | (1u << 5) | (1u << 6) | (1u << 7));
    EXPECT_TRUE(log.contains("input: tap installed, enabled true"));

    road.engine->stop();
    EXPECT_FALSE(road.engine->isRunning());
    EXPECT_TRUE(road.desktop.input().taps().empty());
    EXPECT_EQ(road.press(backButton), "passed");  // nothing is in the way any more
    EXPECT_TRUE(road.start());                    // and it starts again
    EXPECT_EQ(road.press(backButton), "swallowed");
}

TEST(InputLoopLife, PressesAreDroppedWhileTheLoopDoesNotRun) {
    GestureRoad road;
    road.makeEngine();
    road.engine->press("gesture", "c52b-1");
    road.engine->input().externalMove(0, -60);
    road.engine->release("gesture");
    ASSERT_TRUE(road.start());
    road.syncInput();
    EXPECT_TRUE(road.transcript().empty());
}

TEST(InputLoopTap, ADisabledTapIsEnabledAgainUnlessGesturesAreOff) {
    GestureRoad road;
    ASSERT_TRUE(road.start());
    struct Case {
        platform::InputEventType reason;
        std::string line;
    };
    for (const Case& c : {Case{platform::InputEventType::tapDisabledByTimeout, "input: tap disabled (4294967294), re-enabling"},
                          Case{platform::InputEventType::tapDisabledByUserInput, "input: tap disabled (4294967295), re-enabling"}}) {
        DiagSince log;
        ASSERT_TRUE(road.desktop.input().disableTap(road.desktop.input().taps()[0].id, c.reason));
        road.syncInput();
        EXPECT_TRUE(road.tapEnabled());
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    AppSettings off = road.settings;
    off.enabled = false;
    road.apply(off);
    ASSERT_TRUE(road.desktop.input().disableTap(road.desktop.input().taps()[0].id,
                                                platform::InputEventType::tapDisabledByTimeout));
    road.syncInput();
    EXPECT_FALSE(road.tapEnabled());
}

TEST(InputLoopTap, MarkedButtonsAndMotionNeverStartOrMoveAHold) {
    GestureRoad road;
    ASSERT_TRUE(road.start());
    platform::InputEvent down(platform::InputEventType::otherMouseDown);
    down.setField(platform::EventField::mouseEventButtonNumber, backButton);
    SyntheticInput::mark(down);
    auto outcome = road.desktop.input().inject(down).wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->delivered());

    road.press(backButton);
    platform::InputEvent moved(platform::InputEventType::otherMouseDragged);
    moved.setField(platform::EventField::mouseEventDeltaX, 100);
    SyntheticInput::mark(moved);
    road.desktop.input().inject(moved).wait();
    road.release(backButton);
    EXPECT_EQ(road.transcript(), (std::vector<std::string>{"back down", "press back: swallowed", "back up tap 'Back'",
                                                           "release back: swallowed"}));
}

// Every way out of a back hold attaches the cursor again.
TEST(InputLoopCursor, FrozenDuringABackHoldAndFreedOnEveryWayOut) {
    struct WayOut {
        std::string name;
        std::function<void(GestureRoad&)> leave;
    };
    const std::vector<WayOut> ways = {
        {"release", [](GestureRoad& r) { r.release(backButton); }},
        {"watchdog", [](GestureRoad& r) { r.advance(8); }},
        {"settings change", [](GestureRoad& r) { r.apply(r.settings); }},
        {"stop", [](GestureRoad& r) { r.engine->stop(); }},
    };
    for (const auto& way : ways) {
        GestureRoad road;
        road.settings.freezeCursor = true;
        ASSERT_TRUE(road.start());
        road.press(backButton);
        EXPECT_FALSE(road.desktop.input().cursorAttached()) << way.name;
        const platform::Point before = road.desktop.input().cursorPosition();
        road.move(40, 0);
        EXPECT_EQ(road.desktop.input().cursorPosition(), before) << way.name;
        way.leave(road);
        EXPECT_TRUE(road.desktop.input().cursorAttached()) << way.name;
    }
}

TEST(InputLoopCursor, NeverFrozenForTheMouseServiceButtonsNorWhenDetachingFails) {
    GestureRoad road;
    road.settings.freezeCursor = true;
    ASSERT_TRUE(road.start());
    road.pressExternal("modeShift", "c52b-2");
    EXPECT_EQ(road.desktop.input().cursorAssociationCalls(), 0);
    road.releaseExternal("modeShift");

    road.desktop.input().setCursorAssociationFails(true);
    road.press(backButton);
    road.release(backButton);
    EXPECT_EQ(road.desktop.input().cursorAssociationCalls(), 1);  // no attach for a detach that failed
    EXPECT_EQ(road.transcript(), (std::vector<std::string>{"modeShift down", "modeShift up tap 'SmartShift'",
                                                           "back down", "press back: swallowed", "back up tap 'Back'",
                                                           "release back: swallowed"}));
}

TEST(InputLoopFire, TheModeShiftTapTogglesTheWheelOfItsMouse) {
    GestureRoad road;
    std::vector<std::optional<std::string>> toggled;
    road.actions->setToggleWheelMode([&](const std::optional<std::string>& device) { toggled.push_back(device); });
    ASSERT_TRUE(road.start());
    road.pressExternal("modeShift", "c52b-2");
    road.releaseExternal("modeShift");
    road.posted();
    EXPECT_EQ(toggled, (std::vector<std::optional<std::string>>{"c52b-2"}));
}

TEST(InputLoopFire, TheWatchdogLogsTheAbandonedHold) {
    GestureRoad road;
    ASSERT_TRUE(road.start());
    road.press(backButton);
    DiagSince log;
    road.advance(8);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"input: watchdog, hold abandoned"});
    EXPECT_FALSE(road.engine->input().holding());
    road.release(backButton);
}

TEST(InputLoopFire, AHoldTheMouseServiceForgotIsAbandonedAndTheNextPressStartsAfresh) {
    GestureRoad road;
    ASSERT_TRUE(road.start());
    road.pressExternal("gesture", "c548-1");
    road.moveExternal(0, -20);
    // Another button's loss leaves this hold alone.
    road.engine->input().abandonHold("modeShift");
    road.syncInput();
    EXPECT_TRUE(road.engine->input().holding());
    // The mouse reconnected while the button was down: no release comes.
    road.engine->input().abandonHold("gesture");
    road.syncInput();
    EXPECT_FALSE(road.engine->input().holding());
    // The next press is a hold of its own, and its motion counts from zero.
    road.pressExternal("gesture", "c548-1");
    road.moveExternal(0, -60);
    road.releaseExternal("gesture");
    std::vector<std::string> transcript;
    for (const auto& line : road.transcript()) {
        if (line.find(" move ") == std::string::npos) transcript.push_back(line);
    }
    ASSERT_EQ(transcript.size(), 4u) << ::testing::PrintToString(road.transcript());
    EXPECT_EQ(transcript[0], "gesture down");
    EXPECT_EQ(transcript[1], "gesture up, no result");
    EXPECT_EQ(transcript[2], "gesture down");
    EXPECT_TRUE(transcript.back().starts_with("gesture up up ")) << transcript.back();
    const auto events = road.events();
    EXPECT_EQ(events.back().dy, -60) << "the old hold's motion is not carried over";
}

TEST(InputLoopFire, TheGestureLineGoesToTheLog) {
    GestureRoad road;
    ASSERT_TRUE(road.start());
    DiagSince log;
    road.press(backButton);
    road.move(-61, 7);
    road.release(backButton);
    EXPECT_TRUE(testing::eventually([&] { return log.contains("gesture: back left (-61,7) -> keys DevTools"); }))
        << ::testing::PrintToString(log.lines());
}

TEST(InputLoopStop, GivesUpAfterTwoSecondsOnAThreadThatDoesNotFinish) {
    GestureRoad road;
    road.settings.freezeCursor = true;
    road.makeEngine();
    std::promise<void> entered;
    std::promise<void> proceed;
    auto mayProceed = proceed.get_future().share();
    std::atomic<bool> once{false};
    road.engine->setOnGesture([&](const GestureEvent& e) {
        if (e.phase != GestureEvent::Phase::down || once.exchange(true)) return;
        entered.set_value();
        mayProceed.wait();  // the input thread is stuck in a hook
    });
    ASSERT_TRUE(road.start());
    auto press = road.desktop.input().pressButton(backButton);
    entered.get_future().wait();
    EXPECT_FALSE(road.desktop.input().cursorAttached());

    std::atomic<bool> stopped{false};
    std::thread main([&] {
        road.engine->input().stop();
        stopped.store(true);
    });
    // The wait is measured on the manual clock: it ends once 2 s have passed there.
    EXPECT_TRUE(testing::eventually([&] {
        if (!stopped.load()) road.clock->advance(std::chrono::milliseconds(500));
        return stopped.load();
    }));
    main.join();
    EXPECT_EQ(road.engine->input().runLoop(), nullptr);
    EXPECT_TRUE(road.desktop.input().cursorAttached());  // stop gave the cursor back itself

    // The thread finishes on its own once the hook returns.
    proceed.set_value();
    auto outcome = press.wait();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(testing::eventually([&] { return road.desktop.input().taps().empty(); }));
    EXPECT_FALSE(road.engine->input().holding());
}

// Motion handed over while the input thread is busy is taken in batches.
// Whatever queues up, the hold must see the same steps as when each hand-over
// ran on its own: a threshold crossed midway fires at the same step, and no
// motion passes a release, a press or a change of settings queued after it.
// Besides a thread busy before the first hand-over, the input thread is also
// held in the middle of stepping a batch it has just taken (at the hold's
// first "move" event): motion handed over then must start a batch of its own
// rather than join the one already taken, or it would wait behind whatever
// comes next.
namespace handover {

struct Step {
    enum Kind { press, release, move, enable, stepping } kind;
    double a = 0;
    double b = 0;
};

enum class Mode { oneByOne, queuedWhileBusy, queuedWhileStepping };

std::vector<std::string> play(const std::vector<Step>& steps, Mode mode) {
    // Before the road, which the hook below may still be called from while it ends.
    std::promise<void> entered;
    std::promise<void> go;
    auto mayGo = go.get_future().share();
    bool held = false;  // input thread
    GestureRoad road;
    road.makeEngine();
    if (mode == Mode::queuedWhileStepping) {
        road.afterEvent = [&](const GestureEvent& e) {
            if (e.phase != GestureEvent::Phase::move || held) return;
            held = true;
            entered.set_value();
            mayGo.wait();
        };
    }
    EXPECT_TRUE(road.start());
    if (mode == Mode::queuedWhileBusy) {
        road.engine->input().runLoop()->perform([mayGo] { mayGo.wait(); });
    }
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::press: road.engine->press("gesture", "c52b-1"); break;
            case Step::release: road.engine->release("gesture"); break;
            case Step::move: road.engine->input().externalMove(s.a, s.b); break;
            case Step::enable: {
                AppSettings next = road.settings;
                next.enabled = s.a != 0;
                road.engine->apply(next);
                break;
            }
            case Step::stepping:
                if (mode == Mode::queuedWhileStepping) entered.get_future().wait();
                break;
        }
        if (mode == Mode::oneByOne) road.syncInput();
    }
    if (mode != Mode::oneByOne) go.set_value();
    road.syncInput();
    road.mainLoop->runUntilIdle();
    return road.transcript();
}

}  // namespace handover

TEST(InputLoopHandOver, MotionQueuedWhileTheThreadIsBusyGivesTheSameHold) {
    using handover::Mode;
    using handover::Step;
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const Step press{Step::press}, release{Step::release}, stepping{Step::stepping};
    const auto move = [](double dx, double dy) { return Step{Step::move, dx, dy}; };
    const Step settingsOff{Step::enable, 0}, settingsOn{Step::enable, 1};
    // Each case has one `stepping` after the first motion of its first hold:
    // from there on, the input thread is held inside that motion's batch.
    const std::vector<Case> cases = {
        {"ThresholdCrossedMidway",
         {press, move(-20, 0), stepping, move(-20, 0), move(-20, 0), move(-20, 0), move(90, 0), release}},
        {"MotionAfterAReleaseMovesNoHold",
         {press, move(0, -20), stepping, move(0, -20), release, move(0, -60), move(0, -60), press, move(-30, 0),
          move(-30, 0), release}},
        {"GesturesOffBetweenHolds",
         {press, move(0, -20), stepping, release, settingsOff, press, move(0, -60), release, settingsOn, press,
          move(0, 60), release}},
        {"TheMotionThatMakesTheResultComesWhileABatchIsStepped",
         {press, move(-10, 0), stepping, move(-60, 0), release, press, move(0, 10), release}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto oneByOne = handover::play(c.steps, Mode::oneByOne);
        EXPECT_FALSE(oneByOne.empty());
        EXPECT_EQ(handover::play(c.steps, Mode::queuedWhileBusy), oneByOne);
        EXPECT_EQ(handover::play(c.steps, Mode::queuedWhileStepping), oneByOne);
    }
}

}  // namespace
}  // namespace kestrilo
