/*
 * Checks the simulated file chooser, which has no user: a panel waits until an answer comes
 * through the control commands or a direct call to answer(). Begun panels queue up, with the first
 * one showing and the rest waiting behind it. An answer is checked against the showing panel's
 * request, and its completion is then put on the panel's run loop, so the tests run the loop
 * before they look at the collected answers.
 */
#include "platform/sim/SimOpenPanel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/ControlCommands.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = SimOpenPanel::Answer;

// Relies on the command answering before dispatch returns, since the handler writes into a local
// variable. If no answer came, the line would stay null and the check of "ok" would fail.
Json run(ControlCommands& commands, Json request) {
    Json line;
    commands.dispatch(request, [&](ControlCommands::Answer a) { line = ControlCommands::answerLine(request, a); });
    return line;
}

// The two flags say whether files and whether folders may be chosen; the empty list at the end
// means no filter.
const OpenPanelRequest kProgram{"Choose a program", "/Applications", true, false, {}};
// An item has to match one of the two filters: the first goes by the patterns *.desktop and *.app,
// the second by being executable.
const OpenPanelRequest kGame{"Add a game", "/usr/share/applications", true, false,
                             {applicationsFilter(), programsFilter()}};

class SimOpenPanelTest : public ::testing::Test {
protected:
    SimOpenPanelTest() {
        fs::create_directories(dir.path() / "Race.app" / "Contents");
        fs::create_directories(dir.path() / "Folder");
        // The two scripts have the same text; run alone gets the right to execute, so a filter for
        // programs must tell them apart by permissions.
        std::ofstream(dir.path() / "tool") << "#!/bin/sh\n";
        std::ofstream(dir.path() / "run") << "#!/bin/sh\n";
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        std::ofstream(dir.path() / "Race.desktop") << "[Desktop Entry]\nExec=race\n";
        // A folder whose name fits *.desktop, to show that a fitting name is not enough.
        fs::create_directories(dir.path() / "Entries.desktop");
        registered = panel.registerCommands(commands);
    }
    // Begins a panel whose answers are collected in `answers`.
    void begin(const OpenPanelRequest& request) {
        panel.begin(request, [this](Answer a) { answers.push_back(std::move(a)); });
    }

    testing::TemporaryFolder dir;
    std::shared_ptr<RunLoop> loop = RunLoop::create("panel");
    // Declared after the loop that it is built with, because members are initialised in the order
    // of declaration.
    SimOpenPanel panel{loop};
    ControlCommands commands;
    // Keeps the subscriptions for the life of the fixture. Declared after commands, they are
    // destroyed before it.
    std::vector<Subscription> registered;
    std::vector<Answer> answers;
};

TEST_F(SimOpenPanelTest, APanelWaitsOnScreenUntilAnsweredAndAnswersOnItsLoop) {
    begin(kProgram);
    begin(kGame);
    Json state = run(commands, {{"command", "openPanel"}});
    EXPECT_EQ(state["showing"]["title"], "Choose a program");
    // Counts the panels behind the showing one, so two begun panels give 1.
    EXPECT_EQ(state["waiting"], 1);

    const auto tool = (dir.path() / "tool").string();
    EXPECT_EQ(run(commands, {{"command", "openPanelAnswer"}, {"path", tool}})["ok"], true);
    EXPECT_TRUE(answers.empty());  // the completion runs on the loop, not inside the answer
    // The next panel moves up as soon as the first is answered, even though the first one's
    // completion has not run yet.
    EXPECT_EQ(run(commands, {{"command", "openPanel"}})["showing"]["title"], "Add a game");
    EXPECT_EQ(run(commands, {{"command", "openPanelAnswer"}, {"cancel", true}})["ok"], true);
    // Runs both completions on this thread, in the order in which the panels were answered.
    loop->runUntilIdle();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], fs::path(tool));
    EXPECT_EQ(answers[1], std::nullopt);

    state = run(commands, {{"command", "openPanel"}});
    EXPECT_TRUE(state["showing"].is_null());
    EXPECT_EQ(state["answered"][0]["path"], tool);
    EXPECT_TRUE(state["answered"][1]["path"].is_null());
    EXPECT_EQ(state["answered"][1]["allowed"][0]["patterns"], (Json{"*.desktop", "*.app"}));
    EXPECT_EQ(state["answered"][1]["allowed"][1]["executables"], true);
    // The request names neither a path nor a cancel, so it is refused.
    EXPECT_EQ(run(commands, {{"command", "openPanelAnswer"}})["ok"], false);
}

TEST_F(SimOpenPanelTest, OnlyAnItemThePanelCanChooseAnswersIt) {
    struct Case {
        const OpenPanelRequest& request;
        std::string item;  // below the folder, or absolute when it begins with "/"
        bool chosen;
    };
    // The reverse of the other two requests: folders may be chosen and files may not.
    const OpenPanelRequest folders{"Folder", {}, false, true, {}};
    // The game panel refuses "tool", which fits no pattern and is not executable, and accepts
    // "run" for its permissions. Entries.desktop fits a pattern but is a plain folder, while
    // Race.app is a folder that passes as a bundle.
    const Case cases[] = {
        {kProgram, "tool", true},         {kProgram, "Race.app", true},  // a bundle counts as a file
        {kProgram, "Folder", false},      {kProgram, "missing", false},  {kProgram, "relative/tool", false},
        {kGame, "Race.app", true},        {kGame, "tool", false},        {kGame, "Folder", false},
        {kGame, "run", true},             {kGame, "Race.desktop", true}, {kGame, "Entries.desktop", false},
        {folders, "Folder", true},        {folders, "tool", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.title + " " + c.item);
        // The relative path is used as it stands; joined to the folder it would become absolute
        // and the case would test something else.
        const fs::path item = c.item.starts_with("relative") ? fs::path(c.item) : dir.path() / c.item;
        begin(c.request);
        EXPECT_EQ(panel.answer(item).has_value(), c.chosen);
        // A refused item leaves the panel on screen, so it is cancelled here; otherwise it would
        // still be showing when the next case begins.
        if (!c.chosen) EXPECT_TRUE(panel.answer(std::nullopt).has_value());
        EXPECT_FALSE(panel.showing());
    }
}

TEST_F(SimOpenPanelTest, AnAnswerGivenBeforeThePanelShowsIsKeptForIt) {
    EXPECT_TRUE(panel.answer(dir.path() / "tool").has_value());      // not a game: dropped by the game panel
    // The game panel drops "tool" and takes this one, which leaves the cancel for the program
    // panel.
    EXPECT_TRUE(panel.answer(dir.path() / "Race.app").has_value());
    EXPECT_TRUE(panel.answer(std::nullopt).has_value());
    begin(kGame);
    begin(kProgram);
    // Both panels found an answer waiting, so neither stays on screen, but their completions still
    // need the loop to run.
    EXPECT_FALSE(panel.showing());
    loop->runUntilIdle();
    EXPECT_EQ(answers, (std::vector<Answer>{dir.path() / "Race.app", std::nullopt}));
}

// A panel answered while a modal alert waits hands its answer over once the
// alert is done, and the control socket (modal mode) keeps answering meanwhile.
TEST_F(SimOpenPanelTest, AnAnswerWaitsForAModalWaitToEnd) {
    begin(kProgram);
    bool alertDone = false;
    // A count the test cannot reach, so the check for 0 below also proves that the outer block ran
    // to its end.
    std::size_t answersDuringAlert = 99;
    // The outer block plays the alert. While runModal waits inside it, the loop runs the work
    // queued for modal mode, so the inner block can answer the panel during the alert.
    loop->perform([&] {
        loop->perform(
            [&] {
                EXPECT_TRUE(panel.answer(dir.path() / "tool").has_value());
                // The alert ends in a later modal step and not right here, which gives a
                // completion wrongly queued for modal mode the chance to run early and be counted.
                loop->perform([&] { alertDone = true; }, RunLoop::modalMode);
            },
            RunLoop::modalMode);
        loop->runModal([&] { return alertDone; });
        answersDuringAlert = answers.size();
    });
    loop->runUntilIdle();
    EXPECT_EQ(answersDuringAlert, 0u);
    // The completion was held back, not lost: it runs once the loop is out of the modal wait.
    EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
}  // namespace kestrilo::platform
