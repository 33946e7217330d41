// The settings window as the whole application opens it: one window while
// it is open, the activation policy, and page messages reaching the settings
// road, the mouse service and the action runner on the simulated desktop.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/SettingsWindowController.h"
#include "app/update/UpdateService.h"
#include "tests/app/shell/PageClient.h"
#include "tests/app/shell/ShellDesk.h"
#include "app/shell/GestureListener.h"
#include "core/json/Parser.h"

namespace kestrilo {
namespace {

using testing::PageClient;
using testing::ShellDesk;

class DelegateWindow : public ::testing::Test {
protected:
    void SetUp() override {
        desk.launch();
        desk.onMain([&] { desk.delegate->showSettings(); });
        ASSERT_TRUE(desk.delegate->settingsWindow);
    }

    // Opens the page of the window's last presented address.
    void connectPage() {
        ASSERT_FALSE(desk.presented.empty());
        const std::string address = desk.presented.back();
        // The page's requests are answered on the host's thread; the bridge's
        // events need the main loop, which this thread turns meanwhile.
        auto opened = std::async(std::launch::async, [a = address] {
            auto client = std::make_unique<PageClient>(a);
            client->connect();
            return client;
        });
        turnUntil([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        page = opened.get();
    }

    // The page's next message, turning the main loop while it travels.
    std::string next() {
        auto message = std::async(std::launch::async, [&] { return page->receive(); });
        turnUntil([&] { return message.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return message.get().value_or("");
    }

    // The page's next message besides the updater's, which tells the page
    // its state whenever that changes (its check at launch going offline,
    // say), between any two others.
    std::string nextBesidesUpdates() {
        std::string message;
        do message = next();
        while (PageClient::typeOf(message) == "update");
        return message;
    }

    // Sends a message and turns the main loop until `done`.
    template <class Done>
    void sendUntil(const std::string& message, Done done) {
        page->send(message);
        turnUntil(done);
    }

    template <class Done>
    void turnUntil(Done done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end) {
            desk.settle();
            std::this_thread::yield();
        }
        ASSERT_TRUE(done());
    }

    ShellDesk desk{ShellDesk::Options{}};
    std::unique_ptr<PageClient> page;
};

TEST_F(DelegateWindow, OneWindowWhileOpenAndANewOneAfterAClose) {
    auto first = desk.delegate->settingsWindow;
    EXPECT_EQ(desk.desktop.menuBar().activationPolicy(), platform::ActivationPolicy::regular);
    desk.onMain([&] { desk.delegate->showSettings(); });
    EXPECT_EQ(desk.delegate->settingsWindow, first);
    EXPECT_EQ(desk.presented.size(), 1u) << "an open window is only raised";

    desk.onMain([&] { desk.delegate->settingsWindow->window.performClose(); });
    EXPECT_FALSE(desk.delegate->settingsWindow);
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(desk.desktop.menuBar().activationPolicy(), platform::ActivationPolicy::accessory);

    desk.onMain([&] { desk.delegate->showSettings(); });
    ASSERT_TRUE(desk.delegate->settingsWindow);
    EXPECT_NE(desk.delegate->settingsWindow, first);
}

TEST_F(DelegateWindow, ReadyBringsTheLiveStateAndTheMice) {
    connectPage();
    page->send(R"({"type":"ready"})");
    EXPECT_EQ(PageClient::typeOf(nextBesidesUpdates()), "state");
    EXPECT_EQ(PageClient::typeOf(nextBesidesUpdates()), "window");
    const std::string devices = nextBesidesUpdates();
    EXPECT_EQ(PageClient::typeOf(devices), "devices");
    EXPECT_NE(devices.find(R"("name":"MX Master 3S")"), std::string::npos);
}

TEST_F(DelegateWindow, ReadyAnswersWithTheUpdatersStateAndItsChangesFollow) {
    ASSERT_TRUE(desk.delegate->updates);
    connectPage();
    page->send(R"({"type":"ready"})");
    std::string update;
    for (int i = 0; i < 8 && PageClient::typeOf(update) != "update"; ++i) update = next();
    ASSERT_EQ(PageClient::typeOf(update), "update");
    EXPECT_NE(update.find(R"("version":"0.0.0")"), std::string::npos) << update;

    // Install now starts a check at once, and the page sees it begin.
    page->send(R"({"type":"updateNow"})");
    std::string checking;
    for (int i = 0; i < 8 && checking.find(R"("state":"checking")") == std::string::npos; ++i) checking = next();
    EXPECT_EQ(PageClient::typeOf(checking), "update");
    EXPECT_NE(checking.find(R"("state":"checking")"), std::string::npos) << checking;
}

TEST_F(DelegateWindow, AChangeMadeBySettingsSyncReachesTheOpenPage) {
    connectPage();
    bool answered = false;
    desk.onMain([&] {
        desk.delegate->updateSettings(
            [](AppSettings s) {
                s.dpi = 2400;
                return s;
            },
            [&](bool changed) { answered = changed; });
    });
    turnUntil([&] { return answered; });
    const std::string state = nextBesidesUpdates();
    EXPECT_EQ(PageClient::typeOf(state), "state");
    EXPECT_NE(state.find(R"("dpi":2400)"), std::string::npos) << state;
}

TEST_F(DelegateWindow, PageMessagesTakeTheSettingsRoad) {
    connectPage();
    // "save": settings saved and the engine given them; the page hears "status".
    sendUntil(R"({"type":"save","settings":{"gestureDistanceMm":9,"pauseInFullscreen":false}})",
              [&] { return desk.savedSettings() && desk.savedSettings()->gestureDistanceMm == 9; });
    EXPECT_EQ(PageClient::typeOf(nextBesidesUpdates()), "status");
    EXPECT_FALSE(desk.delegate->settings.pauseInFullscreen);

    // "setDevice": stored for the model, asked of the mouse service, and the page hears "state".
    sendUntil(R"({"type":"setDevice","name":"MX Master 3S","dpi":1600.9})", [&] {
        const auto wanted = desk.delegate->mouse->requested().wanted;
        auto it = wanted.find("MX Master 3S");
        return it != wanted.end() && it->second.dpi == 1600;
    });
    EXPECT_EQ(desk.savedSettings()->devices.at("MX Master 3S").dpi, 1600);
    EXPECT_EQ(PageClient::typeOf(nextBesidesUpdates()), "state");
    EXPECT_EQ(PageClient::typeOf(nextBesidesUpdates()), "window");

    // "test": the action runs on the desktop without any gesture.
    const auto before = desk.desktop.input().posted().size();
    sendUntil(R"({"type":"test","action":{"type":"keys","combo":"Ctrl+K"}})", [&] {
        desk.delegate->actions->drain();
        return desk.desktop.input().posted().size() > before;
    });
}

TEST_F(DelegateWindow, AConnectedPageDrawsTheEnginesEventsInOrderAndAClosedOneTakesNoMoves) {
    // Open but not yet connected: moves stay with the engine.
    EXPECT_FALSE(desk.delegate->gestures->pageShown());
    connectPage();
    turnUntil([&] { return desk.delegate->gestures->pageShown(); });

    // The engine's events as its input thread hands them over, faster than
    // the main loop turns.
    const auto event = [](std::string_view phase, double dx) {
        return GestureEvent{"gesture", std::string(phase), dx, 0, 0.25, std::nullopt, std::nullopt};
    };
    auto& listener = *desk.delegate->gestures;
    listener.heard(event(GestureEvent::Phase::down, 0));
    for (int dx = 1; dx <= 20; ++dx) listener.heard(event(GestureEvent::Phase::move, dx));
    listener.heard(event(GestureEvent::Phase::up, 20));

    std::vector<std::pair<std::string, double>> drawn;  // phase, dx of each "gesture" message
    while (drawn.empty() || drawn.back().first != GestureEvent::Phase::up) {
        const std::string text = next();
        ASSERT_FALSE(text.empty()) << "the page's bridge ended";
        if (PageClient::typeOf(text) != "gesture") continue;
        auto message = json::parse(text);
        ASSERT_TRUE(message);
        drawn.emplace_back(*message->find("phase")->asString(), message->find("dx")->asNumber().value_or(-1));
    }
    ASSERT_GE(drawn.size(), 3u);
    EXPECT_EQ(drawn.front().first, GestureEvent::Phase::down);
    // Moves come between, fewer than were sent when the loop was slower,
    // the last of them the latest motion.
    for (std::size_t i = 1; i + 1 < drawn.size(); ++i) EXPECT_EQ(drawn[i].first, GestureEvent::Phase::move);
    EXPECT_EQ(drawn[drawn.size() - 2].second, 20);

    // The page goes: no further move reaches the main loop.
    page->close();
    turnUntil([&] { return !desk.delegate->gestures->pageShown(); });
}

}  // namespace
}  // namespace kestrilo
