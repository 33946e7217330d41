// The settings window over its real bridge: a page client speaks to the
// window controller through the loopback host, and the application behind
// it records what reached it.
#include "app/shell/SettingsWindowController.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/shell/WindowMessage.h"
#include "platform/runtime/ManualClock.h"
#include "platform/x11/X11WindowServer.h"
#include "tests/app/shell/PageClient.h"
#include "tests/support/DiagLog.h"
#include "tests/support/LoopThread.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/JsonText.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo {
namespace {

using testing::PageClient;

// The application's side, recording every call. Runs on the window's loop.
class RecordingApp final : public SettingsWindowController::App {
public:
    // Hands out a reference to `live`, so a test seeds what the controller reads by editing
    // `app.live`, and sees after a save what it was given.
    const AppSettings& settings() const override { return live; }
    // The settings handed over replace `live` whole. Nothing is merged here, so whatever survives
    // a save was kept by the controller before this call.
    void applySettings(AppSettings settings) override {
        live = std::move(settings);
        calls.push_back("applySettings");
    }
    // Only recorded: `live.devices` stays as it was, so a test looks in `devices` for what the
    // page asked and in `live` for what a save stored.
    void setDevice(const std::string& name, DeviceSettings device) override {
        devices.emplace_back(name, device);
        calls.push_back("setDevice " + name);
    }
    // Built anew from `scroll` on each call, which is how a value taken by writeScrollSpeed shows
    // in the next "status" message.
    HostStatus hostStatus() override {
        HostStatus status;
        status.version = "1.2.3";
        status.scroll = ScrollSpeed::Status(scroll);
        return status;
    }
    MouseService* mouseService() override { return nullptr; }
    ActionRunner* actionRunner() override { return nullptr; }
    platform::Workspace* workspace() override { return nullptr; }
    // Null unless PageWindowOnX11 sets `windows`. Without a window server the controller keeps the
    // zoom state itself, and its "window" messages carry no mark.
    platform::WindowServer* windowServer() override { return windows; }
    // Stores the clamped value, not the one sent: the page's 4 becomes 1, and hostStatus reports
    // that 1.
    void writeScrollSpeed(double value) override { scroll = ScrollSpeed::clamp(value); }
    void openAddress(const std::string& address) override { calls.push_back("open " + address); }
    // The title is noted before the request is moved away. `chosen` runs before this returns, so
    // the "picked" answer belongs to the handling of the same message and comes ahead of
    // waitHandled's marker.
    void chooseFile(platform::OpenPanelRequest request, Chosen chosen) override {
        calls.push_back("choose " + request.title);
        requests.push_back(std::move(request));
        chosen(nextChoice);
    }
    // Keeps the message type only, so the tests show that a message was passed on here, not what
    // it carried.
    void handleAccount(std::string_view type, const json::Object&) override {
        calls.push_back("account " + std::string(type));
    }
    std::optional<json::Value> accountState() override { return json::Value(json::makeObject({{"signedIn", signedIn}})); }
    void schedulePush() override { calls.push_back("schedulePush"); }
    void statsOpened() override { calls.push_back("statsOpened"); }
    // With no value the "stats" message has no "computers" member at all; signed in, the empty
    // array is sent as "computers":[].
    std::optional<json::Value> computers(const json::Value&, std::int64_t) override {
        if (!signedIn) return std::nullopt;
        return json::Value(json::Array{});
    }
    std::optional<json::Value> statsSnapshot() override {
        return json::Value(json::makeObject({{"battery", json::Object{}}, {"gestures", json::Object{}}}));
    }
    // Fixed, as is the snapshot above, so that a whole "stats" message can be compared as text.
    std::int64_t nowMilliseconds() override { return 1700000000000; }
    std::optional<json::Value> updateState() override {
        return json::Value(json::makeObject({{"version", "1.2.3"}, {"state", "upToDate"}, {"available", nullptr}, {"error", nullptr}}));
    }
    void updateNow() override { calls.push_back("updateNow"); }

    AppSettings live;
    platform::WindowServer* windows = nullptr;
    double scroll = 0.25;
    bool signedIn = false;
    std::optional<std::filesystem::path> nextChoice;
    std::vector<platform::OpenPanelRequest> requests;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, DeviceSettings>> devices;
};

// Runs the controller on the thread of `loop` and the page client on the test's own thread. A test
// sends messages, settles with waitHandled, and only then reads `received` and what `app`
// recorded. Time on the loop is a manual clock, so the grace period and the controller's waits
// pass only when a test advances it.
class SettingsWindowControllerTest : public ::testing::Test {
protected:
    // The page's folder and the one seeded device must be there before open() creates the
    // controller and shows it. The device is what the save test expects to find again untouched.
    void SetUp() override {
        testing::writeFile(folder / "wwwroot/index.html", "<!doctype html>");
        app.live.devices["MX Master 3S"] = DeviceSettings{.dpi = 1200, .reportRateHz = std::nullopt,
                                                          .smartShift = std::nullopt, .invertScroll = std::nullopt,
                                                          .invertThumbWheel = std::nullopt};
        open();
    }
    void TearDown() override {
        // The page goes first, on this thread; the controller is then released on the loop, where
        // it was created and where its handlers run.
        page.reset();
        loop.call([&] {
            controller.reset();
            return 0;
        });
    }

    // Creates the window, hooks its events and shows it in a single turn of the loop, so neither
    // hook can miss anything. It expects exactly one address afterwards, so it serves once for
    // each fixture; later addresses come from calling show() again.
    void open() {
        loop.call([&] {
            // The grace period counts on the manual clock. The tests below step around it: 9 s
            // must leave the window open, 10 s must close it.
            controller = SettingsWindowController::create(
                app, {.mainLoop = loop.loop(), .root = folder / "wwwroot",
                      .present = [&](const std::string& address) { presented.push_back(address); },
                      .gracePeriod = std::chrono::seconds(10)});
            controller->onClose = [&] { closes++; };
            // The controller's own handler is kept and runs before the count goes up. Whoever sees
            // the higher count therefore knows that the controller has already dealt with the
            // loss, and may advance the clock against the grace period. Without the call to
            // `inner` the controller would never hear of it.
            auto inner = controller->webView->onBridgeClosed;
            controller->webView->onBridgeClosed = [this, inner] {
                inner();
                std::lock_guard lock(mutex);
                ++bridgeCloses;
                changed.notify_all();
            };
            controller->show();
            return 0;
        });
        // loop.call has run its lambda by the time it returns, so `presented` can be read here
        // without a lock.
        ASSERT_EQ(presented.size(), 1u);
        page = std::make_unique<PageClient>(presented.back());
        ASSERT_TRUE(page->opened());
        page->connect();
    }

    // Sends a message, then "refreshGames" as a marker that everything before
    // it was handled (without a workspace it answers nothing).
    void sendAndSettle(const std::string& message) {
        page->send(message);
        waitHandled();
    }
    // The marker is a "getStats" with "local" true: it always has an answer and, unlike a plain
    // one, adds no "statsOpened" to the calls. Everything that arrives before the "stats" answer
    // is appended to `received`, which piles up over several calls; the answer itself is dropped.
    // An ended connection ends the loop too.
    void waitHandled() {
        // A message handled on the loop: the page's messages are posted there
        // in order, so a ping after them returns once they ran.
        page->send(R"({"type":"getStats","local":true})");
        // Any "stats" message ends this loop, so a test that sends its own "getStats" has to read
        // the answer with page->receive() before it settles.
        auto answer = page->receive();
        while (answer && PageClient::typeOf(*answer) != "stats") {
            received.push_back(*answer);
            answer = page->receive();
        }
        // The answer can reach the page while the loop is still inside the handler. After this the
        // handler is done, and what `app` recorded can be read from the test's thread.
        loop.sync();
    }
    // Waits until the window has heard that the page's bridge went away.
    void closePageAndWait() {
        // The count is taken before the page closes. Taken afterwards, it could already include
        // this close, and the wait would run out.
        int before;
        {
            std::lock_guard lock(mutex);
            before = bridgeCloses;
        }
        page->close();
        page.reset();
        std::unique_lock lock(mutex);
        // The 20 s are real time, a limit for a hung test, and have nothing to do with the manual
        // clock.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return bridgeCloses > before; }));
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& m : received) out.push_back(PageClient::typeOf(m));
        return out;
    }

    testing::TemporaryFolder folder;
    // Members are built in this order and destroyed in reverse: the folder has to exist before the
    // variable that names its "log" subfolder, and the clock before the loop that runs on it.
    testing::ScopedEnvironment logFolder{"KESTRILO_DATA", (folder / "log").string()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    testing::LoopThread loop{"main", clock};
    RecordingApp app;
    std::shared_ptr<SettingsWindowController> controller;
    std::vector<std::string> presented;
    std::unique_ptr<PageClient> page;
    std::vector<std::string> received;
    int closes = 0;
    // Guards `bridgeCloses` alone. The other members written on the loop are read after loop.call,
    // loop.sync or waitHandled instead.
    std::mutex mutex;
    std::condition_variable changed;
    int bridgeCloses = 0;
};

TEST_F(SettingsWindowControllerTest, ReadyAnswersWithEverythingThePageDraws) {
    sendAndSettle(R"({"type":"ready"})");
    // The order is part of what is checked, and the lines below index into it.
    EXPECT_EQ(types(), (std::vector<std::string>{"state", "window", "devices", "account", "update"}));
    EXPECT_TRUE(received[0].find(R"("platform":"mac")") != std::string::npos);
    EXPECT_EQ(received[1], R"({"type":"window","maximized":false})");
    // Empty although the settings hold a device: there is no mouse service here to report a mouse.
    EXPECT_EQ(received[2], R"({"type":"devices","devices":[]})");
    EXPECT_EQ(received[3], R"({"type":"account","account":{"signedIn":false}})");
    EXPECT_EQ(received[4], R"({"type":"update","update":{"version":"1.2.3","state":"upToDate","available":null,"error":null}})");
}

TEST_F(SettingsWindowControllerTest, SaveKeepsTheHostsDevicesAndAnswersWithStatusOnly) {
    // Two plain fields that must be taken over, and two maps that must not: "Other" may appear
    // neither among the devices nor among the known mice.
    sendAndSettle(R"({"type":"save","settings":{"enabled":false,"gestureDistanceMm":7,"devices":{"Other":{"dpi":400}},"knownMice":{"Other":{}}}})");
    EXPECT_EQ(types(), std::vector<std::string>{"status"});
    // The settings are applied first and the push is scheduled after, once each.
    EXPECT_EQ(app.calls, (std::vector<std::string>{"applySettings", "schedulePush"}));
    EXPECT_FALSE(app.live.enabled);
    EXPECT_EQ(app.live.gestureDistanceMm, 7);
    ASSERT_EQ(app.live.devices.size(), 1u);
    EXPECT_EQ(app.live.devices.begin()->first, "MX Master 3S");
    EXPECT_TRUE(app.live.knownMice.empty());
}

TEST_F(SettingsWindowControllerTest, BadMessagesAreDroppedAndTheHostKeepsServing) {
    const std::string messages[] = {
        "not json",
        R"(["ready"])",
        R"({"kind":"ready"})",
        R"({"type":7})",
        R"({"type":"READY"})",
        R"({"type":"save","settings":"all"})",
        R"({"type":"save"})",
        R"({"type":"test","action":5})",
        R"({"type":"setDevice","name":""})",
        R"({"type":"setDevice","name":7})",
        R"({"type":"setWheelMode","device":"MX Master 3S"})",
        std::string(R"({"type":"save","settings":)") + std::string(100, '[') + std::string(100, ']') + "}",
    };
    for (const auto& m : messages) page->send(m);
    // A single marker after all twelve is enough, as messages are handled in order. Any answer to
    // one of them would have landed in `received`.
    waitHandled();
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(app.calls.empty());
    EXPECT_TRUE(testing::diagMessages(folder / "log").empty());

    // An empty array goes further than the values above: it is refused when read as AppSettings,
    // which leaves one line in the log, where the array nested 100 deep left none. The application
    // is not called in either case.
    sendAndSettle(R"({"type":"save","settings":[]})");
    EXPECT_TRUE(app.calls.empty());
    const auto lines = testing::diagMessages(folder / "log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("bridge: BAD MESSAGE AppSettings: ")) << lines[0];

    sendAndSettle(R"({"type":"ready"})");
    EXPECT_EQ(types().front(), "state");
}

TEST_F(SettingsWindowControllerTest, SetDeviceReadsEachField) {
    struct Case {
        std::string fields;
        DeviceSettings expected;
    };
    // A number is cut to a whole one (1600.9 gives 1600), and one that no int can hold (1e300)
    // leaves the field empty. Booleans and numbers stand in for each other: true gives 1 Hz, and 1
    // gives true. An empty "smartShift" object gives the default settings, while text in any of
    // these fields counts as not given.
    const Case cases[] = {
        {R"("dpi":1600.9)", {.dpi = 1600, .reportRateHz = {}, .smartShift = {}, .invertScroll = {}, .invertThumbWheel = {}}},
        {R"("dpi":1e300,"reportRateHz":true)", {.dpi = {}, .reportRateHz = 1, .smartShift = {}, .invertScroll = {}, .invertThumbWheel = {}}},
        {R"("smartShift":{})", {.dpi = {}, .reportRateHz = {}, .smartShift = SmartShiftSettings{}, .invertScroll = {}, .invertThumbWheel = {}}},
        {R"("invertScroll":"yes","invertThumbWheel":1)", {.dpi = {}, .reportRateHz = {}, .smartShift = {}, .invertScroll = {}, .invertThumbWheel = true}},
        {R"("reportRateHz":"500","smartShift":"on")", {}},
    };
    for (const Case& c : cases) page->send(R"({"type":"setDevice","name":"MX Master 3S",)" + c.fields + "}");
    waitHandled();
    // The last case has no usable field and is still passed on, with all fields empty. The
    // assertion also guards the indexing below.
    ASSERT_EQ(app.devices.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(app.devices[i].first, "MX Master 3S");
        EXPECT_EQ(app.devices[i].second, cases[i].expected) << cases[i].fields;
    }
}

TEST_F(SettingsWindowControllerTest, StatisticsAndTheServicesMessages) {
    page->send(R"({"type":"getStats"})");
    auto first = page->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, R"({"type":"stats","stats":{"battery":{},"gestures":{}},"now":1700000000000})");
    loop.sync();
    // A "getStats" without "local" tells the application that the statistics were opened.
    EXPECT_EQ(app.calls, std::vector<std::string>{"statsOpened"});

    app.signedIn = true;
    page->send(R"({"type":"getStats","local":1})");
    auto second = page->receive();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->ends_with(R"("now":1700000000000,"computers":[]})")) << *second;

    app.calls.clear();
    for (const char* m : {R"({"type":"syncNow"})", R"({"type":"rename","name":"A"})", R"({"type":"updateNow"})",
                          R"({"type":"openAccessibility"})"}) {
        page->send(m);
    }
    // The marker is local and leaves no trace in `calls`, so the list below holds just the four
    // messages.
    waitHandled();
    EXPECT_EQ(app.calls, (std::vector<std::string>{
                             "account syncNow", "account rename", "updateNow",
                             "open x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
}

TEST_F(SettingsWindowControllerTest, ScrollSpeedIsAnsweredWithWhatTookEffect) {
    // 4 is clamped to 1. The text after it changes nothing, yet is answered with a status as well,
    // so the page always learns the value in force.
    sendAndSettle(R"({"type":"setScroll","value":4})");
    sendAndSettle(R"({"type":"setScroll","value":"fast"})");
    ASSERT_EQ(types(), (std::vector<std::string>{"status", "status"}));
    EXPECT_NE(received[0].find(R"("scroll":{"value":1,)"), std::string::npos) << received[0];
    EXPECT_NE(received[1].find(R"("scroll":{"value":1,)"), std::string::npos) << received[1];
}

TEST_F(SettingsWindowControllerTest, PanelsAnswerWithTheChoiceOrNull) {
    sendAndSettle(R"({"type":"pickProgram"})");
    // Safe to set from this thread because the message before it has settled and the loop has
    // nothing left that reads it.
    app.nextChoice = "/usr/bin/gimp";
    sendAndSettle(R"({"type":"pickProgram"})");
    EXPECT_EQ(received, (std::vector<std::string>{R"({"type":"picked","path":null})",
                                                  R"({"type":"picked","path":"/usr/bin/gimp"})"}));
    EXPECT_EQ(app.calls, (std::vector<std::string>{"choose Choose a program", "choose Choose a program"}));
}

TEST_F(SettingsWindowControllerTest, BothPanelsOpenInAFolderThatExistsAndTheGamePanelTakesLinuxApplications) {
    sendAndSettle(R"({"type":"pickProgram"})");
    sendAndSettle(R"({"type":"pickGame"})");
    ASSERT_EQ(app.requests.size(), 2u);
    std::error_code error;
    const std::filesystem::path entries = "/usr/share/applications";
    for (const auto& request : app.requests) {
        SCOPED_TRACE(request.title);
        EXPECT_TRUE(std::filesystem::is_directory(request.startFolder, error)) << request.startFolder;
        // Checked only where the machine has this folder; elsewhere it is enough that the start
        // folder exists.
        if (std::filesystem::is_directory(entries, error)) EXPECT_EQ(request.startFolder, entries);
        EXPECT_TRUE(request.chooseFiles);
        EXPECT_FALSE(request.chooseFolders);
    }
    EXPECT_TRUE(app.requests[0].allowed.empty()) << "a program may be anything that opens";
    // The order counts: the filter for applications comes before the one for programs.
    EXPECT_EQ(app.requests[1].allowed,
              (std::vector<platform::OpenPanelFilter>{platform::applicationsFilter(), platform::programsFilter()}));
}

TEST_F(SettingsWindowControllerTest, ZoomingPostsTheWindowStateOnlyWhenItChanges) {
    // With no window server the controller turns its own zoom state over: the first message gives
    // true, the second false.
    sendAndSettle(R"({"type":"maximize"})");
    sendAndSettle(R"({"type":"maximize"})");
    loop.call([&] {
        controller->windowDidResize();  // a resize without a change of zoom
        return 0;
    });
    // A third "window" message, caused by the resize, would be gathered here and fail the
    // comparison.
    waitHandled();
    EXPECT_EQ(received, (std::vector<std::string>{R"({"type":"window","maximized":true})",
                                                  R"({"type":"window","maximized":false})"}));
}

TEST_F(SettingsWindowControllerTest, ClosingStopsTheBridgeAndTheListener) {
    page->send(R"({"type":"close"})");
    // The page is let go for good, so that it tries no more.
    EXPECT_EQ(page->receive(), std::string(BridgeProof::goodbyeMessage));
    EXPECT_FALSE(page->receive());  // the connection ends
    loop.sync();
    EXPECT_EQ(closes, 1);
    loop.call([&] {
        EXPECT_TRUE(controller->closed);
        EXPECT_FALSE(controller->webView->isLoaded());
        // Both calls come after the close: posting must do no harm, and closing again must not
        // raise onClose a second time.
        controller->post(WindowMessage{.maximized = true});
        controller->window.performClose();
        return 0;
    });
    EXPECT_EQ(closes, 1);
}

TEST_F(SettingsWindowControllerTest, TheWindowOutlivesAShortLossOfTheBridge) {
    closePageAndWait();
    // One second short of the grace period.
    clock->advance(std::chrono::seconds(9));
    loop.sync();
    EXPECT_EQ(closes, 0);

    // A reload: the page comes back within the grace period.
    loop.call([&] {
        controller->show();
        return 0;
    });
    ASSERT_EQ(presented.size(), 2u);
    page = std::make_unique<PageClient>(presented.back());
    page->connect();
    waitHandled();
    // 9 s and 5 s make 14 s since the first loss, more than the grace period, so the window is
    // still open only because the page's return ended that countdown.
    clock->advance(std::chrono::seconds(5));
    loop.sync();
    EXPECT_EQ(closes, 0);

    // Gone for good: closed once the grace period is over.
    closePageAndWait();
    // The full 10 s count from the second loss; the time before it is not carried over.
    clock->advance(std::chrono::seconds(10));
    loop.sync();
    EXPECT_EQ(closes, 1);
}

// "Open Kestrilo…" gives a new address unless a page holds the bridge (a
// second page could not have it) or the last address is less than 30 s old
// and no page has connected since (that one is still good). A window whose
// page has gone for good is closed, and the next one starts with an address.
TEST_F(SettingsWindowControllerTest, ANewAddressUnlessAPageIsConnectedOrTheLastIsYoungAndUnused) {
    const auto showAgain = [&] {
        loop.call([&] {
            controller->show();
            return 0;
        });
    };
    // The first page is connected: nothing new.
    waitHandled();
    showAgain();
    EXPECT_EQ(presented.size(), 1u);
    // It went: a page has connected since the address, so a new one at once.
    closePageAndWait();
    showAgain();
    ASSERT_EQ(presented.size(), 2u);
    // Unused and young (within the window's grace period): it still stands.
    clock->advance(std::chrono::seconds(5));
    showAgain();
    EXPECT_EQ(presented.size(), 2u);
    EXPECT_NE(presented[0], presented[1]);
}

// The window on an X server whose window manager the test plays. The page's
// window is a client window of the test that takes the marked title, as the
// browser's app window does when the page sets it.
class PageWindowOnX11 : public SettingsWindowControllerTest {
protected:
    // The window server has to be in `app` before the base SetUp, which creates and shows the
    // controller. The supported list is set earlier still, so the controller finds it from the
    // start.
    void SetUp() override {
        ASSERT_TRUE(server.running());
        x = std::make_unique<testing::X11TestClient>(server.display());
        ASSERT_TRUE(x->connected());
        // A window manager that minimizes and zooms, and says so.
        x->setSupported({"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_VERT",
                         "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_CLOSE_WINDOW", "_NET_ACTIVE_WINDOW"});
        auto opened = platform::X11WindowServer::open(server.display());
        ASSERT_TRUE(opened) << opened.error().message;
        windows = std::move(*opened);
        app.windows = windows.get();
        SettingsWindowControllerTest::SetUp();
    }

    // The mark of the "window" message that "ready" brings.
    std::string readyMark() {
        sendAndSettle(R"({"type":"ready"})");
        EXPECT_GE(received.size(), 2u);
        if (received.size() < 2) return {};
        const auto message = testing::jsonOf(received[1]);
        EXPECT_EQ(message.find("controls"), nullptr) << received[1];
        const auto* mark = message.find("mark");
        EXPECT_TRUE(mark && mark->asString() && !mark->asString()->empty()) << received[1];
        received.clear();
        return mark && mark->asString() ? *mark->asString() : std::string();
    }

    // The page's window alone, with the marked title, listed by the window
    // manager: the page is told it may draw its buttons.
    testing::X11TestClient::WindowId showPagesWindow() {
        const std::string mark = readyMark();
        const auto shown = x->openWindow(40, 40, 600, 400, false);
        x->setTitle(shown, SettingsWindowController::markedTitle(mark));
        x->setClientList({shown});
        clock->advance(std::chrono::milliseconds(100));
        EXPECT_EQ(page->receive(), R"({"type":"window","maximized":false,"controls":true})");
        return shown;
    }

    // Also checks that each request names the given window, so a test need only compare the types
    // and their order.
    std::vector<std::string> requestTypes(std::size_t count, unsigned long window) {
        std::vector<std::string> types;
        for (const auto& request : x->managerRequests(count)) {
            EXPECT_EQ(request.window, window) << request.type;
            types.push_back(request.type);
        }
        return types;
    }

    testing::XvfbServer server;
    std::unique_ptr<testing::X11TestClient> x;
    // Owned here while `app` keeps a plain pointer. As a member of the derived class it is
    // destroyed before `app`, which works because TearDown has released the controller by then.
    std::unique_ptr<platform::X11WindowServer> windows;
};

// i3 neither minimizes nor zooms a window, and its _NET_SUPPORTED says so:
// the page is told to draw the close button alone.
TEST_F(PageWindowOnX11, OnlyTheButtonsTheWindowManagerSaysItAnswersAreDrawn) {
    struct Case {
        std::vector<std::string> supported;
        const char* message;
    };
    // Minimizing depends on the HIDDEN state, zooming on the two MAXIMIZED ones. Only a missing
    // ability is written out, as false: the second case can zoom, so its message has
    // "minimize":false and no "zoom". With everything supported, as SetUp has it, "controls":true
    // stands alone.
    const Case cases[] = {
        {{"_NET_WM_STATE", "_NET_CLOSE_WINDOW", "_NET_ACTIVE_WINDOW"},
         R"({"type":"window","maximized":false,"controls":true,"minimize":false,"zoom":false})"},
        {{"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
         R"({"type":"window","maximized":false,"controls":true,"minimize":false})"},
        {{"_NET_WM_STATE_HIDDEN"}, R"({"type":"window","maximized":false,"controls":true,"zoom":false})"},
    };
    for (const auto& c : cases) {
        x->setSupported(c.supported);
        const std::string mark = readyMark();
        const auto shown = x->openWindow(40, 40, 600, 400, false);
        x->setTitle(shown, SettingsWindowController::markedTitle(mark));
        x->setClientList({shown});
        clock->advance(std::chrono::milliseconds(100));
        EXPECT_EQ(page->receive(), c.message);
        // Gone before the next round, so that each round has a single window to find.
        x->closeWindow(shown);
    }
}

TEST_F(PageWindowOnX11, TheWindowShowingThePageIsFoundByItsMarkAndItsButtonsActOnIt) {
    const std::string mark = readyMark();
    ASSERT_FALSE(mark.empty());
    // A tab of a browser: the title with the browser's name after it.
    const auto tab = x->openWindow(0, 0, 300, 200, false);
    x->setTitle(tab, SettingsWindowController::markedTitle(mark) + " - Chromium");
    const auto shown = x->openWindow(40, 40, 600, 400, false);
    x->setTitle(shown, SettingsWindowController::markedTitle(mark));
    // The tab is listed first, so a search content with a title that merely begins with the mark
    // would pick the wrong window.
    x->setClientList({tab, shown});
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(page->receive(), R"({"type":"window","maximized":false,"controls":true})");

    x->actAsWindowManager();
    sendAndSettle(R"({"type":"minimize"})");
    sendAndSettle(R"({"type":"maximize"})");
    EXPECT_TRUE(received.empty()) << "the zoom is told once the window manager made it";
    // The test plays the window manager carrying out the zoom. Only this change of state, noticed
    // as the clock moves on, makes the controller tell the page.
    x->setStates(shown, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    clock->advance(std::chrono::milliseconds(300));
    EXPECT_EQ(page->receive(), R"({"type":"window","maximized":true,"controls":true})");
    page->send(R"({"type":"close"})");
    EXPECT_EQ(page->receive(), std::string(BridgeProof::goodbyeMessage));
    EXPECT_FALSE(page->receive());  // the connection ends
    loop.sync();
    EXPECT_EQ(closes, 1);
    // One request for each button pressed, in order, all aimed at the page's window and none at
    // the tab.
    EXPECT_EQ(requestTypes(3, shown), (std::vector<std::string>{"WM_CHANGE_STATE", "_NET_WM_STATE", "_NET_CLOSE_WINDOW"}));
}

TEST_F(PageWindowOnX11, APageInATabGetsNoButtonsAndItsMessagesAskTheWindowManagerNothing) {
    const std::string mark = readyMark();
    ASSERT_FALSE(mark.empty());
    const auto tab = x->openWindow(0, 0, 300, 200, false);
    x->setTitle(tab, SettingsWindowController::markedTitle(mark) + " - Chromium");
    x->setClientList({tab});
    // The search is given 5 s in all, in two steps with the loop run between them. The message
    // that ends it has neither mark nor controls.
    clock->advance(std::chrono::milliseconds(4900));
    loop.sync();
    clock->advance(std::chrono::milliseconds(100));
    // The page takes its own title back and draws no buttons.
    EXPECT_EQ(page->receive(), R"({"type":"window","maximized":false})");

    x->actAsWindowManager();
    sendAndSettle(R"({"type":"minimize"})");
    sendAndSettle(R"({"type":"maximize"})");
    // The zoom is turned over by the controller itself, as it is without a window server, and
    // minimizing is not answered.
    EXPECT_EQ(received, std::vector<std::string>{R"({"type":"window","maximized":true})"});
    EXPECT_TRUE(x->managerRequests(0).empty());
}

// Shown again while its page is connected, the window found showing the
// page is brought forward through the window manager.
TEST_F(PageWindowOnX11, ShowingTheWindowAgainBringsThePagesWindowForward) {
    const auto shown = showPagesWindow();
    x->actAsWindowManager();
    loop.call([&] {
        controller->show();
        return 0;
    });
    // One request, for the window found by its mark.
    EXPECT_EQ(x->activationRequests(), std::vector<testing::X11TestClient::WindowId>{shown});
    EXPECT_EQ(presented.size(), 1u) << "the page is open: no other address for the browser";
}

// A window that went meanwhile takes the buttons with it.
TEST_F(PageWindowOnX11, AWindowThatWentTakesTheButtonsWithIt) {
    const auto shown = showPagesWindow();
    x->closeWindow(shown);
    // The clock is not advanced after the window closes: handling the button's message is enough
    // for the controller to find it gone and withdraw the controls.
    sendAndSettle(R"({"type":"minimize"})");
    EXPECT_EQ(received, std::vector<std::string>{R"({"type":"window","maximized":false})"});
}

}  // namespace
}  // namespace kestrilo
