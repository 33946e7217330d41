// The program steps aside for Logi Options+ as its processes show it: a
// window of Options+'s class is no evidence, its agent's process is, and
// then nothing more is written to the mice (Options+ sets them up itself as
// it starts), not even at quit, and the gesture button reaches the engine no
// more; the controls are diverted again once the agent has ended.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "core/hidpp/Hidpp.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

TEST(OptionsPlusStepAside, AWindowClassAloneChangesNothingTheAgentsProcessStopsEveryWrite) {
    // The process list the program sees: only the processes this test puts
    // there (links into /proc), so that another test's agent does not count.
    TemporaryFolder processes;
    TemporaryFolder bin;
    ShellDesk desk;
    desk.processRoot = processes.path();
    desk.launch();
    const auto diverted = [&](std::uint16_t cid) {
        return desk.mice.hid->mouseState("bolt", 1)->control(cid)->diverted;
    };
    const auto writes = [&] {
        return desk.mice.sent("bolt", 1, Hidpp::Feature::reprogControlsV4, Hidpp::ReprogControls::setControlReporting);
    };
    ASSERT_TRUE(diverted(0x00C3));
    ASSERT_TRUE(diverted(0x00C4));
    desk.mice.hid->clearRequests();

    // Anyone may name a window so.
    desk.desktop.apps().launch({4242, "/usr/bin/xterm", "Logi Options+", "com.logi.optionsplus"},
                               platform::SimWorkspace::Activation::leaveFront);
    desk.advance(OptionsPlusWatcher::checkInterval);
    EXPECT_FALSE(desk.divert().optionsPlus);
    EXPECT_TRUE(desk.divert().allowed);
    EXPECT_TRUE(diverted(0x00C3));
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(desk.logLines("options+:").empty());

    {
        SpawnedProgram agent("/bin/sleep", bin / "logi" / std::string(OptionsPlusWatcher::agentName), {"600"});
        ASSERT_GT(agent.pid(), 0);
        const auto pid = std::to_string(agent.pid());
        std::filesystem::create_directory_symlink("/proc/" + pid, processes / pid);
        desk.advance(OptionsPlusWatcher::checkInterval);
        EXPECT_EQ(desk.logLines("options+:"), std::vector<std::string>{"options+: running"});
        EXPECT_TRUE(desk.divert().optionsPlus);
        EXPECT_TRUE(writes().empty()) << "Options+ sets the mice up itself";
        EXPECT_TRUE(desk.mice.mouse("c548-1")->divertedButtons.empty());
        agent.end();
    }

    desk.mice.hid->clearRequests();
    desk.advance(OptionsPlusWatcher::checkInterval);
    EXPECT_EQ(desk.logLines("options+:"), (std::vector<std::string>{"options+: running", "options+: not running"}));
    EXPECT_EQ(writes(), (std::vector<std::string>{"00 C3 33 00 00", "00 C4 33 00 00"})) << "set up afresh";
    EXPECT_TRUE(diverted(0x00C3));
    EXPECT_TRUE(diverted(0x00C4));
}

// Options+ found running: no write at a sync, none at quit, and the gesture
// button starts no gesture.
TEST(OptionsPlusStepAside, WhileOptionsPlusRunsNothingIsWrittenAtASyncOrAtQuitAndGesturesStop) {
    ShellDesk desk;
    desk.launch();
    const auto writes = [&] {
        return desk.mice.sent("bolt", 1, Hidpp::Feature::reprogControlsV4, Hidpp::ReprogControls::setControlReporting);
    };
    // The gesture button pressed, as far as the engine has heard of it.
    const auto heldAfterPress = [&] {
        EXPECT_TRUE(desk.mice.hid->press("bolt", 1, 0x00C3));
        desk.mice.flushHid();
        std::promise<void> done;
        auto ran = done.get_future();
        if (desk.delegate->engine->input().runLoop()->perform([&done] { done.set_value(); })) ran.wait();
        const bool holding = desk.delegate->engine->input().holding();
        EXPECT_TRUE(desk.mice.hid->release("bolt", 1, 0x00C3));
        desk.mice.flushHid();
        desk.settle();
        return holding;
    };
    ASSERT_TRUE(heldAfterPress()) << "a hold before Options+";

    desk.mice.hid->clearRequests();
    desk.agentRuns = true;
    desk.advance(OptionsPlusWatcher::checkInterval);
    ASSERT_TRUE(desk.divert().optionsPlus);
    EXPECT_TRUE(writes().empty()) << "at the sync";
    EXPECT_FALSE(heldAfterPress()) << "the gesture button starts nothing";

    desk.mice.hid->clearRequests();
    desk.quit();
    EXPECT_TRUE(writes().empty()) << "at quit";
    EXPECT_TRUE(desk.logLines("mouse: c548-1: restore control").empty());
}

}  // namespace
}  // namespace kestrilo::testing
