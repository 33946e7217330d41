#include "platform/sim/SimAlerts.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/ControlCommands.h"

namespace kestrilo::platform {
namespace {

using Json = nlohmann::json;

const Alert kQuestion{"Move Kestrilo to Applications?", "It can update itself there.", {"Move", "Not Now"}, 1};

Json run(ControlCommands& commands, Json request) {
    Json line;
    commands.dispatch(request, [&](ControlCommands::Answer a) { line = ControlCommands::answerLine(request, a); });
    return line;
}

// The alert waits on its own thread until the control commands answer it.
TEST(SimAlertsTest, AModalAlertWaitsForItsAnswerFromAnotherThread) {
    SimAlerts alerts;
    ControlCommands commands;
    auto registered = alerts.registerCommands(commands);
    auto answer = std::async(std::launch::async, [&] { return alerts.runModal(kQuestion); });
    // The question is on screen once the command sees it.
    Json showing;
    do {
        showing = run(commands, {{"command", "alerts"}})["showing"];
    } while (showing.is_null());
    EXPECT_EQ(showing["message"], kQuestion.message);
    EXPECT_EQ(showing["buttons"], (Json{"Move", "Not Now"}));

    EXPECT_EQ(run(commands, {{"command", "alertPress"}, {"button", "Later"}})["ok"], false);
    EXPECT_EQ(run(commands, {{"command", "alertPress"}, {"button", "escape"}})["ok"], true);
    EXPECT_EQ(answer.get(), 1u);
    auto state = run(commands, {{"command", "alerts"}});
    EXPECT_TRUE(state["showing"].is_null());
    EXPECT_EQ(state["answered"][0]["pressed"], "Not Now");
}

TEST(SimAlertsTest, AnAnswerGivenBeforeTheAlertIsKeptForIt) {
    SimAlerts alerts;
    EXPECT_TRUE(alerts.press("Move to Nowhere"));  // not a button of the next alert: dropped
    EXPECT_TRUE(alerts.press("return"));
    EXPECT_EQ(alerts.runModal(kQuestion), 0u);
    // Escape on an alert without an Escape button presses nothing.
    Alert plain{"Done.", "", {"OK"}, std::nullopt};
    auto answer = std::async(std::launch::async, [&] { return alerts.runModal(plain); });
    while (!alerts.showing()) std::this_thread::yield();
    EXPECT_FALSE(alerts.press("escape"));
    EXPECT_TRUE(alerts.press("OK"));
    EXPECT_EQ(answer.get(), 0u);
}

}  // namespace
}  // namespace kestrilo::platform
