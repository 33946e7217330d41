// The gesture engine on the X11 desktop: the back and forward buttons of a
// real X server's pointer (pressed through XTest by another client, as the
// hardware would), the pause rules fed by the window manager's properties,
// and the cursor held during a hold.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/input/ActionRunner.h"
#include "app/input/GestureEngine.h"
#include "tests/app/input/GestureRoad.h"
#include "tests/app/input/InputTestSupport.h"
#include "tests/app/x11/X11Session.h"

namespace kestrilo {
namespace {

using testing::eventually;
using testing::X11TestClient;

// Runs a GestureEngine on an X session while a second client presses the buttons, owns the window
// in front and sets the properties a window manager would. X11Road ties the engine to an action
// runner and a main loop, and records its gesture events as lines of text. A test arranges the
// windows, starts the road, clicks, waits for a line, and then compares the transcript with what
// the window received. A press that the engine takes shows up only in the transcript, while one it
// lets through also shows up at the window. Most waits are polls, because engine, server and
// client run at their own pace.
constexpr unsigned kBack = 8;
constexpr unsigned kForward = 9;

// The fixture gives its window this process's pid, so this is the executable the guard finds
// behind that window. Putting it in the games list turns the window into a game.
std::string ownExecutableName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// The games list holds a name that is not this test's, so the fixture's window does not pause the
// engine by default. Tests that need a game replace the list with ownExecutableName().
AppSettings engineSettings() {
    AppSettings s = testing::roadSettings();
    ButtonConfig back;
    back.right = GestureAction::keys("Ctrl+X", "Cut");
    back.tap = GestureAction::keys("F6", "Tap");
    s.buttons[std::string(AppSettings::back)] = back;
    s.pauseInGames = true;
    s.pauseInFullscreen = true;
    s.games = {"some-game"};
    return s;
}

// The engine on one session, with a main loop that the test turns by hand.
class X11Road {
public:
    explicit X11Road(testing::X11Session& session, AppSettings settings = engineSettings())
        : session_(session), settings_(std::move(settings)) {
        // The runner is shared with the engine and also kept here, so a test can queue an action
        // without a gesture and wait for it with drain(). The session is only referenced and has
        // to outlive the road.
        actions_ = std::make_shared<ActionRunner>(session.desktop->inputEvents(), session.desktop->workspace());
        engine_ = std::make_unique<GestureEngine>(settings_, *session.desktop, actions_, session.clock, mainLoop_);
        // Set before start(), so the first event is already recorded. The handler may run on
        // another thread than the test that polls transcript(), hence the lock.
        engine_->setOnGesture([this](const GestureEvent& event) {
            std::lock_guard guard(lock_);
            transcript_.push_back(testing::describe(event));
        });
    }
    // The gesture handler writes to transcript_ under lock_, and both are destroyed before engine_
    // because they are declared after it. The engine therefore has to be stopped before any member
    // goes.
    ~X11Road() { stop(); }

    bool start() {
        const bool running = engine_->start();
        // Nothing else turns this loop, so whatever start() posted to it would otherwise wait
        // until the next frontIs() or stop().
        mainLoop_->runUntilIdle();
        return running;
    }
    void stop() {
        if (!engine_) return;
        // The engine stops first so that it queues no further actions, then the queued ones
        // finish, then the main loop runs what was posted to it. The engine object is kept, so
        // tests can still question it afterwards, and the destructor calls this again after a test
        // that already did.
        engine_->stop();
        actions_->drain();
        mainLoop_->runUntilIdle();
    }
    // Does not wait for the input side to take up the settings. A test follows it with syncInput()
    // or waits for a line that the change causes.
    void apply(const AppSettings& settings) {
        settings_ = settings;
        engine_->apply(settings);
    }
    std::vector<std::string> transcript() const {
        std::lock_guard guard(lock_);
        return transcript_;
    }
    // Waits until the engine reported `line` (or a line that begins with it).
    bool reported(const std::string& line) const {
        // Searches the whole transcript since the road was made, so a line from an earlier click
        // satisfies it at once. A test that expects the same line a second time has to count
        // instead.
        return eventually([&] {
            auto t = transcript();
            return std::ranges::any_of(t, [&](const std::string& l) { return l.starts_with(line); });
        });
    }
    // Turns the main loop until the guard's sample names this executable.
    bool frontIs(const std::optional<std::string>& executable) {
        return eventually([&] {
            mainLoop_->runUntilIdle();
            // std::nullopt matches a window in front whose executable is unknown. The wait matters
            // before a press, since the pause rules go by this sample.
            return engine_->guardian().front().executable == executable;
        });
    }
    // Queues a task on the input run loop and blocks until it has run, as a barrier behind the
    // work already queued there. With no loop, or one that refuses the task, it returns at once,
    // because nothing would ever fulfil the promise.
    void syncInput() {
        auto loop = engine_->input().runLoop();
        std::promise<void> done;
        auto ran = done.get_future();
        if (loop && loop->perform([&done] { done.set_value(); })) ran.wait();
    }
    GestureEngine& engine() { return *engine_; }
    ActionRunner& actions() { return *actions_; }
    const AppSettings& settings() const { return settings_; }

private:
    testing::X11Session& session_;
    AppSettings settings_;
    // Created from session_'s clock, so it must stay declared after session_. Being declared
    // before engine_, it also outlives the engine that uses it.
    std::shared_ptr<platform::RunLoop> mainLoop_ = platform::RunLoop::create("main", session_.clock);
    std::shared_ptr<ActionRunner> actions_;
    std::unique_ptr<GestureEngine> engine_;
    mutable std::mutex lock_;
    std::vector<std::string> transcript_;
};

// Returns what has arrived since the last clearEvents() without waiting or consuming it. An
// expected click is polled for first, and an expected absence is checked after something that
// follows the click.
std::vector<std::string> buttonsAt(X11TestClient& client) {
    std::vector<std::string> out;
    for (const auto& e : client.events()) {
        if (e.kind == X11TestClient::Event::Kind::buttonPress || e.kind == X11TestClient::Event::Kind::buttonRelease)
            out.push_back(testing::describe(e));
    }
    return out;
}

// The count goes to the wait before the filter is applied, so it covers events of other kinds too
// and the result may hold fewer keys.
std::vector<std::string> keysAt(X11TestClient& client, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& e : client.waitForEvents(count)) {
        if (e.kind == X11TestClient::Event::Kind::keyPress || e.kind == X11TestClient::Event::Kind::keyRelease)
            out.push_back(testing::describe(e));
    }
    return out;
}

// Clicks back over the middle of the screen; succeeds once the engine
// reported `line` (or a line that begins with it).
::testing::AssertionResult clickBack(X11TestClient& client, X11Road& road, const std::string& line) {
    // The point lies inside each window these tests click: the fixture's spans 100 to 700 by 100
    // to 500, the smaller one 150 to 650 by 150 to 550, and the others start at 0,0 and cover
    // nearly the whole monitor.
    client.warpTo(400, 300);
    client.pressButton(kBack);
    client.releaseButton(kBack);
    if (road.reported(line)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << line << " in " << ::testing::PrintToString(road.transcript());
}

class X11Engine : public ::testing::Test {
protected:
    // The client stands in for the window manager here: the client list and the active window tell
    // the guard what is in front. The pid leads to the executable, and the class gives the name
    // seen in passthrough lines.
    void SetUp() override {
        ASSERT_TRUE(session.open());
        window = client().openWindow(100, 100, 600, 400);
        client().setPid(window, ::getpid());
        client().setClass(window, "kestrilo-test", "KestriloTest");
        client().setClientList({window});
        client().setActiveWindow(window);
    }
    X11TestClient& client() { return *session.client; }

    // As a fixture member it outlives the X11Road that each test makes in its own body.
    testing::X11Session session;
    X11TestClient::WindowId window = 0;
};

TEST_F(X11Engine, TheBackButtonIsAHoldWithItsMotionAndNeverReachesTheWindow) {
    X11Road road(session);
    ASSERT_TRUE(road.start());
    client().pressButton(kBack);
    ASSERT_TRUE(road.reported("back down"));
    // Sent only after the hold is reported, so both moves belong to it. They add up to 60,0, which
    // ends as a right gesture, while the first is looked for on its own as 30,0.
    client().moveBy(30, 0);
    client().moveBy(30, 0);
    client().releaseButton(kBack);
    ASSERT_TRUE(road.reported("back up right 'Cut'")) << ::testing::PrintToString(road.transcript());
    const auto t = road.transcript();
    EXPECT_EQ(t.front(), "back down");
    EXPECT_TRUE(std::ranges::any_of(t, [](const std::string& l) { return l.starts_with("back move 30,0"); }))
        << ::testing::PrintToString(t);
    // The bound combination reaches the focused window; the button never does.
    EXPECT_EQ(keysAt(client(), 4),
              (std::vector<std::string>{"down Control_L", "down x", "up x", "up Control_L"}));
    // Looked at after the keys have arrived, so a button event let through before them would be in
    // the list.
    EXPECT_EQ(buttonsAt(client()), std::vector<std::string>{});
}

TEST_F(X11Engine, AForwardPressDuringABackHoldIsSwallowedAndTheHoldGoesOn) {
    X11Road road(session);
    ASSERT_TRUE(road.start());
    client().pressButton(kBack);
    client().pressButton(kForward);
    client().releaseButton(kForward);
    client().releaseButton(kBack);
    ASSERT_TRUE(road.reported("back up tap 'Tap'"));
    // The whole transcript is compared, so a line for the forward button, or a second back hold,
    // would fail the test.
    EXPECT_EQ(road.transcript(), (std::vector<std::string>{"back down", "back up tap 'Tap'"}));
    EXPECT_EQ(buttonsAt(client()), std::vector<std::string>{});
}

TEST_F(X11Engine, APausedPressIsReplayedToTheWindowAndTheFrontIsFollowed) {
    AppSettings settings = engineSettings();
    settings.games = {ownExecutableName()};
    // Another application is in front at first: one without a process of this machine.
    const auto other = client().openWindow(700, 100, 200, 200, false);
    client().setClass(other, "other", "Other");
    client().setClientList({window, other});
    client().setActiveWindow(other);
    X11Road road(session, settings);
    ASSERT_TRUE(road.start());
    ASSERT_TRUE(road.frontIs(std::nullopt));
    client().pressButton(kBack);
    client().releaseButton(kBack);
    ASSERT_TRUE(road.reported("back up tap 'Tap'"));

    // The window manager activates the game.
    client().setActiveWindow(window);
    ASSERT_TRUE(road.frontIs(ownExecutableName()));
    EXPECT_EQ(road.engine().guardian().front().name, "KestriloTest");
    // Drops what came before, so the two events counted below belong to this click alone.
    client().clearEvents();
    client().pressButton(kBack);
    client().releaseButton(kBack);
    ASSERT_TRUE(road.reported("back passthrough 'KestriloTest'"));
    EXPECT_TRUE(eventually([&] { return buttonsAt(client()).size() == 2; }));
    EXPECT_EQ(buttonsAt(client()), (std::vector<std::string>{"press 8", "release 8"}));

    // Passed through while paused: its release came back, so the next press
    // after the pause is a hold again.
    client().setActiveWindow(other);
    ASSERT_TRUE(road.frontIs(std::nullopt));
    client().pressButton(kBack);
    client().releaseButton(kBack);
    // The first tap already left this line, so reported() would succeed without a second hold.
    // Only a count of two proves it.
    EXPECT_TRUE(eventually([&] {
        auto t = road.transcript();
        return std::ranges::count(t, std::string("back up tap 'Tap'")) == 2;
    }));
}

TEST_F(X11Engine, AFullScreenWindowPausesTheEngineByItsStateOrItsGeometry) {
    struct Case {
        const char* what;
        std::function<void(X11TestClient&, X11TestClient::WindowId)> arrange;
        bool paused;
    };
    const Case cases[] = {
        {"an ordinary window", [](X11TestClient&, X11TestClient::WindowId) {}, false},
        {"in the full-screen state",
         [](X11TestClient& c, X11TestClient::WindowId w) { c.setStates(w, {"_NET_WM_STATE_FULLSCREEN"}); }, true},
        {"covering the monitor", [](X11TestClient& c, X11TestClient::WindowId w) { c.moveResize(w, 0, 0, 1280, 800); },
         true},
        {"a pixel short of it", [](X11TestClient& c, X11TestClient::WindowId w) { c.moveResize(w, 0, 0, 1280, 799); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one window, so state and geometry are reset each time. Otherwise the
        // full-screen state of the second case would still pause the engine in the fourth.
        client().setStates(window, {});
        client().moveResize(window, 100, 100, 600, 400);
        c.arrange(client(), window);
        client().clearEvents();
        X11Road road(session);
        ASSERT_TRUE(road.start());
        ASSERT_TRUE(clickBack(client(), road, c.paused ? "back passthrough 'KestriloTest'" : "back up tap 'Tap'"));
        road.stop();
        // A paused click gives a press and a release. An unpaused one gives none, and the F6 of
        // its tap is a key event that buttonsAt() leaves out.
        EXPECT_EQ(buttonsAt(client()).size(), c.paused ? 2u : 0u);
    }
}

TEST_F(X11Engine, AFullScreenWindowPausesTheEngineWhateverIsKnownOfItsProcess) {
    struct Case {
        const char* what;
        bool ownPid;          // _NET_WM_PID of this process, else none at all
        const char* machine;  // WM_CLIENT_MACHINE, when set
        const char* name;     // WM_CLASS class, when set
        bool fullscreenState;
        bool coversMonitor;
        bool paused;
    };
    const Case cases[] = {
        {"no process, in the full-screen state", false, nullptr, "Xmessage", true, false, true},
        {"no process, covering the monitor", false, nullptr, "Xmessage", false, true, true},
        {"no process, an ordinary window", false, nullptr, "Xmessage", false, false, false},
        {"no process and no name, covering the monitor", false, nullptr, nullptr, false, true, true},
        {"another machine's, in the full-screen state", true, "elsewhere.example", "Remote", true, false, true},
        {"another machine's, an ordinary window", true, "elsewhere.example", "Remote", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = c.coversMonitor ? client().openWindow(0, 0, 1280, 800) : client().openWindow(150, 150, 500, 400);
        if (c.ownPid) client().setPid(w, ::getpid());
        // A pid means something only on the machine that owns it, so these cases pair a pid that
        // exists here with a foreign host name.
        if (c.machine) client().setClientMachine(w, c.machine);
        if (c.name) client().setClass(w, "front", c.name);
        if (c.fullscreenState) client().setStates(w, {"_NET_WM_STATE_FULLSCREEN"});
        client().setClientList({window, w});
        client().setActiveWindow(w);
        client().clearEvents();
        X11Road road(session);
        ASSERT_TRUE(road.start());
        ASSERT_TRUE(clickBack(client(), road, c.paused ? "back passthrough" : "back up tap 'Tap'"));
        road.stop();
        EXPECT_EQ(road.engine().guardian().front().fullscreen, c.paused);
        // The next case has to start with the fixture's window in front and no trace of this one
        // in the client list.
        client().closeWindow(w);
        client().setClientList({window});
        client().setActiveWindow(window);
    }
}

// Clicks far quicker than a hand makes them, as a tool or a macro key sends
// them: every one reaches the engine while it holds the grab, and the window
// while the engine passes them through.
TEST_F(X11Engine, EveryClickOfARapidRunReachesTheEngineOrTheWindow) {
    constexpr int kClicks = 100;
    AppSettings settings = engineSettings();
    // An empty action keeps the hundred taps from pressing a key each, so the run measures the
    // clicks alone.
    settings.buttons[std::string(AppSettings::back)].tap = GestureAction{};
    {
        // Lives in its own block so that it is stopped and gone before the second road takes the
        // same session.
        X11Road road(session, settings);
        ASSERT_TRUE(road.start());
        client().clickRapidly(kBack, kClicks);
        const auto taps = [&] {
            auto t = road.transcript();
            return std::ranges::count_if(t, [](const std::string& l) { return l.starts_with("back up tap"); });
        };
        EXPECT_TRUE(eventually([&] { return taps() == kClicks; })) << taps() << " of " << kClicks;
        // Lets the input side finish, so a surplus press would be recorded before the exact count
        // of 100.
        road.syncInput();
        const auto t = road.transcript();
        EXPECT_EQ(std::ranges::count(t, std::string("back down")), kClicks);
        EXPECT_EQ(buttonsAt(client()), std::vector<std::string>{});
    }
    // Paused in front of a game: each press and release is the window's.
    settings.games = {ownExecutableName()};
    client().clearEvents();
    X11Road road(session, settings);
    ASSERT_TRUE(road.start());
    ASSERT_TRUE(road.frontIs(ownExecutableName()));
    client().clickRapidly(kBack, kClicks);
    EXPECT_TRUE(eventually([&] { return buttonsAt(client()).size() == 2 * kClicks; }))
        << buttonsAt(client()).size() << " of " << 2 * kClicks;
    // Strict alternation is required, so a lost, doubled or reordered event among the 200 fails
    // even when the total is right.
    std::vector<std::string> expected;
    for (int i = 0; i < kClicks; ++i) {
        expected.push_back("press 8");
        expected.push_back("release 8");
    }
    EXPECT_EQ(buttonsAt(client()), expected);
}

TEST_F(X11Engine, WithGesturesOffTheWindowGetsEveryPress) {
    AppSettings off = engineSettings();
    off.enabled = false;
    X11Road road(session, off);
    ASSERT_TRUE(road.start());
    for (unsigned b : {kBack, kForward}) {
        client().pressButton(b);
        client().releaseButton(b);
    }
    EXPECT_TRUE(eventually([&] { return buttonsAt(client()).size() == 4; }));
    EXPECT_EQ(buttonsAt(client()), (std::vector<std::string>{"press 8", "release 8", "press 9", "release 9"}));

    // Switched on: the grab is back.
    road.apply(engineSettings());
    // The press must not come before the input side has taken up the new settings, or it would
    // still go to the window.
    road.syncInput();
    client().clearEvents();
    client().pressButton(kBack);
    client().releaseButton(kBack);
    ASSERT_TRUE(road.reported("back up tap 'Tap'"));
    EXPECT_EQ(buttonsAt(client()), std::vector<std::string>{});
    // Two lines, the down and the tap of this last click, also show that the four presses and
    // releases made with gestures off left none.
    EXPECT_TRUE(road.transcript().size() == 2);
}

TEST_F(X11Engine, ABackClickThatAnActionPostsPassesTheTap) {
    X11Road road(session);
    ASSERT_TRUE(road.start());
    road.actions().enqueue(GestureAction::mouse("back"), std::nullopt);
    road.actions().drain();
    EXPECT_TRUE(eventually([&] { return buttonsAt(client()).size() == 2; }));
    EXPECT_EQ(buttonsAt(client()), (std::vector<std::string>{"press 8", "release 8"}));
    // An empty transcript proves something only once the input side has had its turn at the posted
    // click.
    road.syncInput();
    EXPECT_EQ(road.transcript(), std::vector<std::string>{});
}

TEST_F(X11Engine, TheCursorIsHeldDuringAHoldAndFreeAfterItsEveryEnd) {
    AppSettings settings = engineSettings();
    settings.freezeCursor = true;
    X11Road road(session, settings);
    ASSERT_TRUE(road.start());
    using Position = X11TestClient::Position;
    auto& c = client();

    // A hold that is released.
    c.warpTo(300, 250);
    c.pressButton(kBack);
    ASSERT_TRUE(road.reported("back down"));
    c.moveBy(40, 0);
    ASSERT_TRUE(road.reported("back move 40,0")) << ::testing::PrintToString(road.transcript());
    // The engine reported 40,0, yet the pointer has not left 300,250. After the release the same
    // move takes it to 340,250.
    EXPECT_EQ(c.pointer(), (Position{300, 250}));
    c.releaseButton(kBack);
    ASSERT_TRUE(road.reported("back up right 'Cut'"));
    c.moveBy(40, 0);
    EXPECT_EQ(c.pointer(), (Position{340, 250}));

    // A hold that a settings change abandons while the button stays down.
    c.pressButton(kBack);
    c.moveBy(5, 0);
    ASSERT_TRUE(road.reported("back move 5,0"));
    EXPECT_EQ(c.pointer(), (Position{340, 250}));
    // The settings are unchanged: applying them is enough to end the hold. The button is still
    // down when the next move takes the pointer from 340 to 360.
    road.apply(settings);
    ASSERT_TRUE(road.reported("back up, no result"));
    c.moveBy(20, 0);
    EXPECT_EQ(c.pointer(), (Position{360, 250}));
    c.releaseButton(kBack);

    // A hold that quitting ends.
    c.pressButton(kBack);
    c.moveBy(5, 5);
    // Earlier holds already left "back down" in the transcript, so the engine's input is asked
    // directly whether it is holding.
    ASSERT_TRUE(eventually([&] { return road.engine().input().holding(); }));
    road.syncInput();
    EXPECT_EQ(c.pointer(), (Position{360, 250}));
    road.stop();
    c.moveBy(20, 20);
    // From 360,250 the move of 20,20 gives 380,270. Had the 5,5 made during the hold been kept, it
    // would be 385,275.
    EXPECT_EQ(c.pointer(), (Position{380, 270}));
    c.releaseButton(kBack);
}

}  // namespace
}  // namespace kestrilo

namespace kestrilo {
namespace {

// Does not use the fixture, because it takes the client and the server away halfway through.
TEST(X11ServerGone, TheProgramCarriesOnWithHarmlessAnswersAndStopsCleanly) {
    testing::X11Session session;
    ASSERT_TRUE(session.open());
    X11Road road(session);
    ASSERT_TRUE(road.start());
    // The client goes first, so its connection is closed while the server still runs. The engine's
    // own connection is the one that loses its server.
    session.client.reset();
    session.server.stop();

    road.actions().enqueue(GestureAction::keys("Ctrl+C", ""), std::nullopt);
    road.actions().enqueue(GestureAction::mouse("back"), std::nullopt);
    // Returning at all is part of the test: the queued key and click have no server left to go to,
    // and the runner must still get through them.
    road.actions().drain();
    auto& desktop = *session.desktop;
    EXPECT_FALSE(desktop.workspace().frontmostApplication());
    EXPECT_TRUE(desktop.workspace().runningApplications().empty());
    // Passes for a failed query as well as for an empty list, since value_or turns a failure into
    // an empty vector.
    EXPECT_FALSE(desktop.windowServer().windowList(0, platform::WindowServer::nullWindow).value_or(
                     std::vector<platform::WindowInfo>{}).size());
    EXPECT_EQ(desktop.inputEvents().cursorPosition(), platform::Point{});
    road.stop();
    EXPECT_FALSE(road.engine().isRunning());
    // Destroyed here so that tearing down the desktop without a server is tested too. The engine
    // was built on this desktop, so it is stopped first.
    session.desktop.reset();
}

}  // namespace
}  // namespace kestrilo
