// Two real instances of Kestrilo: a second launch hands over to the first and
// quits; sandbox and normal notifications never cross; two launches at the
// same moment leave exactly one; a stale entry or a bad runtime folder does
// not stop a start.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "tests/e2e/AppProcess.h"

namespace kestrilo::testing {
namespace {

const std::string showReceived = "start: com.mavendel.kestrilo.show received";
const std::string previewReceived = "start: com.mavendel.kestrilo.preview-battery-alert received";

TEST(HandOver, ASecondLaunchShowsTheFirstAndQuits) {
    AppWorld world;
    AppProcess first(world, {"--background"});
    ASSERT_TRUE(first.awaitStarted());

    AppProcess second(world, {});
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(first.awaitLogged(showReceived));

    AppProcess third(world, {"--preview-battery-alert"});
    EXPECT_EQ(third.waitForExit(), 0);
    EXPECT_TRUE(first.awaitLogged(previewReceived));

    // Neither quitting instance got as far as a start of its own.
    EXPECT_EQ(first.starts(), 1u);
    EXPECT_EQ(first.exitStatus(), std::nullopt);
    EXPECT_EQ(first.terminate(), 0);
}

TEST(HandOver, AnAddressOpenedByTheDesktopStartsAnInstanceThatHandsOver) {
    AppWorld world;
    AppProcess first(world, {"--background"});
    ASSERT_TRUE(first.awaitStarted());
    // The desktop entry that the installed bundle, the world's, wrote for itself.
    ASSERT_TRUE(first.awaitLogged("desktop entry: menus and kestrilo:// links open " +
                                  std::filesystem::canonical(KESTRILO_APP).string()));
    std::vector<std::string> command = {
        "/usr/bin/gio", "launch",
        (world.home() / ".local" / "share" / "applications" / "com.mavendel.kestrilo.desktop").string(),
        "kestrilo://open?x=\"a b\"&$(y)"};
    std::string line;
    for (const auto& part : command) line += " '" + part + "'";
    std::string env;
    for (const auto& [name, value] : world.environment(false)) env += name + "='" + value + "' ";
    ASSERT_EQ(std::system(("env " + env + line + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(first.awaitLogged(showReceived));
    EXPECT_EQ(first.starts(), 1u);
    EXPECT_EQ(first.terminate(), 0);
}

TEST(HandOver, SandboxAndNormalNamesNeverCross) {
    AppWorld world;
    AppProcess sandbox(world, {"--background"}, true);
    ASSERT_TRUE(sandbox.awaitStarted());
    // A sandbox instance never hands over: it starts beside the first, whose
    // control socket it cannot have, and says so once.
    AppProcess anotherSandbox(world, {"--background"}, true);
    EXPECT_TRUE(anotherSandbox.awaitStarted());
    EXPECT_EQ(anotherSandbox.exitStatus(), std::nullopt);
    const std::string said = anotherSandbox.errorOutput();
    EXPECT_NE(said.find("Kestrilo: control socket: another program listens on "), std::string::npos) << said;
    EXPECT_EQ(said.find("control socket: control socket"), std::string::npos) << said;
    EXPECT_EQ(anotherSandbox.terminate(), 0);

    // A normal instance finds the sandbox one running and hands over to it,
    // but its notification, without ".sandbox", is not observed there.
    AppProcess normal(world, {});
    EXPECT_EQ(normal.waitForExit(), 0);
    AppProcess normalAgain(world, {"--preview-battery-alert"});
    EXPECT_EQ(normalAgain.waitForExit(), 0);
    EXPECT_FALSE(sandbox.loggedPrefix("start: com.mavendel.kestrilo."));
    EXPECT_FALSE(std::filesystem::exists(world.dataFolder() / "settings.json")) << "the quitting instance wrote settings";
    EXPECT_EQ(sandbox.terminate(), 0);
}

TEST(HandOver, TwoLaunchesAtTheSameMomentLeaveExactlyOne) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        AppWorld world;
        AppProcess a(world, {"--background"});
        AppProcess b(world, {"--background"});
        // One of them hands over and quits; the other keeps running.
        ASSERT_TRUE(AppProcess::until([&] { return a.exitStatus() || b.exitStatus(); }));
        AppProcess& quit = a.exitStatus() ? a : b;
        AppProcess& stays = a.exitStatus() ? b : a;
        EXPECT_EQ(quit.exitStatus(), 0);
        // (Its "show" may come before the other observes it: such a post is lost.)
        EXPECT_TRUE(AppProcess::until([&] { return stays.starts() == 1; }));
        EXPECT_EQ(stays.exitStatus(), std::nullopt);
        EXPECT_EQ(stays.terminate(), 0);
    }
}

TEST(HandOver, AStaleEntryOfAnEndedProcessIsDroppedAndNoHandOverFollows) {
    AppWorld world;
    {
        AppProcess earlier(world, {"--background"});
        ASSERT_TRUE(earlier.awaitStarted());
        // Killed: its entry stays behind, its lock gone with it.
        ::kill(earlier.pid(), SIGKILL);
        ASSERT_TRUE(earlier.waitForExit());
    }
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(world.runtimeFolder() / "apps")) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);

    AppProcess next(world, {"--background"});
    ASSERT_TRUE(next.awaitStarted());
    EXPECT_TRUE(next.logged("registry: dropped the entry " + left[0].filename().string() + " of an ended process"));
    EXPECT_FALSE(std::filesystem::exists(left[0]));
    EXPECT_EQ(next.terminate(), 0);
}

TEST(HandOver, ARuntimeFolderThatIsALinkIsRefusedAndTheInstanceRunsAlone) {
    AppWorld world;
    const auto elsewhere = world.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::filesystem::create_directory_symlink(elsewhere, world.runtimeFolder());

    AppProcess first(world, {"--background"});
    ASSERT_TRUE(first.awaitStarted());
    EXPECT_TRUE(first.loggedPrefix("start: REFUSED the runtime folder: "));
    AppProcess second(world, {"--background"});
    // Without the registry it cannot find the first: it starts too.
    EXPECT_TRUE(second.awaitStarted());
    EXPECT_EQ(second.exitStatus(), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(second.terminate(), 0);
    EXPECT_EQ(first.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
