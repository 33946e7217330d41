// The update service as the delegate creates and hooks it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/update/UpdateService.h"
#include "tests/app/shell/ShellDesk.h"

namespace kestrilo::testing {
namespace {

ShellDesk::Options started(std::vector<std::string> arguments) {
    ShellDesk::Options options;
    options.arguments = std::move(arguments);
    return options;
}

using Stage = UpdateService::Stage;
using State = UpdateService::State;

TEST(UpdateWiring, AFailedVersionOnTheCommandLineIsShownFromTheStart) {
    ShellDesk desk(started({"--background", "--update-failed", "2.0.0"}));
    desk.launch();
    ASSERT_TRUE(desk.delegate->updates);
    EXPECT_EQ(desk.delegate->updates->state(), (State{"0.0.0", Stage::error, "2.0.0", "install_failed"}));
    EXPECT_TRUE(desk.logged("update: 2.0.0 did not install, not trying it again until Kestrilo is opened anew"));
}

TEST(UpdateWiring, ACopyOutsideTheInstalledPlaceShowsTheUpdaterDisabled) {
    ShellDesk desk(started({"--background"}));
    desk.launch();
    ASSERT_TRUE(desk.delegate->updates);
    EXPECT_EQ(desk.delegate->updates->state().state, Stage::disabled);
}

TEST(UpdateWiring, SwitchingAutomaticUpdatesChecksAtOnce) {
    ShellDesk desk(started({"--background"}));
    desk.launch();
    desk.onMain([&] {
        AppSettings next = desk.delegate->settings;
        next.autoUpdate = !next.autoUpdate;
        desk.delegate->applySettings(next);
    });
    // The check goes to the account service's address, a closed port here:
    // the real transport answers soon, and the run ends offline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (desk.delegate->updates->state().state == Stage::checking && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        desk.settle();
    }
    EXPECT_EQ(desk.delegate->updates->state(), (State{"0.0.0", Stage::error, std::nullopt, "offline"}));
    // A change that leaves the switch as it is does not check again.
    desk.onMain([&] {
        AppSettings next = desk.delegate->settings;
        next.dpi = 1600;
        desk.delegate->applySettings(next);
    });
    EXPECT_EQ(desk.delegate->updates->state().state, Stage::error);
}

}  // namespace
}  // namespace kestrilo::testing
