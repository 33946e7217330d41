// Two real instances of Kestrilo: a second launch hands over to the first and
// quits; sandbox and normal notifications never cross; two launches at the
// same moment leave exactly one; a stale entry or a bad runtime folder does
// not stop a start, nor lets a second program onto the first's data folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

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
    // gio in a process group of its own, which the program it starts joins,
    // in the surroundings of every other start of the test: none of the
    // caller's data folder, mice or display.
    AppProcess launcher(world,
                        {"launch",
                         (world.home() / ".local" / "share" / "applications" / "com.mavendel.kestrilo.desktop").string(),
                         "kestrilo://open?x=\"a b\"&$(y)"},
                        false, {}, "/usr/bin/gio", AppProcess::Group::own);
    ASSERT_EQ(launcher.waitForExit(), 0) << launcher.errorOutput();
    EXPECT_TRUE(first.awaitLogged(showReceived)) << launcher.errorOutput();
    EXPECT_TRUE(launcher.awaitGroupEnded()) << "the started program did not hand over and end";
    EXPECT_EQ(first.starts(), 1u);
    EXPECT_EQ(first.terminate(), 0);
}

TEST(HandOver, SandboxAndNormalNamesNeverCross) {
    AppWorld world;
    AppProcess sandbox(world, {"--background"}, true);
    ASSERT_TRUE(sandbox.awaitStarted());
    // A sandbox instance never hands over, and two programs on one data
    // folder would overwrite each other's settings: a second one on the
    // first's folder says so and ends, leaving all of it as it was.
    const auto before = settledFolderState(world.sandboxFolder());
    AppProcess anotherSandbox(world, {"--background"}, true);
    EXPECT_EQ(anotherSandbox.waitForExit(), 1);
    const std::string said = anotherSandbox.errorOutput();
    EXPECT_NE(said.find("Kestrilo: the data folder " + world.sandboxFolder().string() + " is in use by process " +
                        std::to_string(sandbox.pid()) + " (a sandbox instance does not hand over); not started."),
              std::string::npos)
        << said;
    EXPECT_TRUE(sandbox.loggedPrefix("start: REFUSED the data folder " + world.sandboxFolder().string() +
                                     ", in use by process " + std::to_string(sandbox.pid())));
    EXPECT_EQ(folderState(world.sandboxFolder()), before);
    EXPECT_EQ(sandbox.starts(), 1u);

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

TEST(HandOver, ARuntimeFolderThatIsALinkIsRefusedAndASecondLaunchEndsWithoutStarting) {
    AppWorld world;
    const auto elsewhere = world.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::filesystem::create_directory_symlink(elsewhere, world.runtimeFolder());

    AppProcess first(world, {"--background"});
    ASSERT_TRUE(first.awaitStarted());
    EXPECT_TRUE(first.loggedPrefix("start: REFUSED the runtime folder: "));
    const auto before = settledFolderState(world.dataFolder());
    AppProcess second(world, {"--background"});
    // Without the registry it cannot hand over; the data folder is the first's.
    EXPECT_EQ(second.waitForExit(), 1);
    const std::string said = second.errorOutput();
    EXPECT_NE(said.find("is in use by process " + std::to_string(first.pid())), std::string::npos) << said;
    EXPECT_EQ(folderState(world.dataFolder()), before);
    EXPECT_EQ(first.starts(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(first.terminate(), 0);
}

// Without XDG_RUNTIME_DIR (a login without logind, su), another user of the
// machine may make the runtime folder's name first. The name is not theirs to
// take; and even without a runtime folder, one program runs on a data folder.
TEST(HandOver, ARuntimeFolderAnotherUserMadeFirstLeavesOneProgramOnTheDataFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder another user's";
    enum class Taken { temporaryName, everyName, cacheFolder };
    struct Case {
        const char* what;
        Taken taken;
    };
    for (const auto& row : {Case{"the temporary folder's name taken", Taken::temporaryName},
                            Case{"every name taken", Taken::everyName},
                            Case{"the cache folder made by the other user", Taken::cacheFolder}}) {
        SCOPED_TRACE(row.what);
        AppWorld world;
        const auto temporary = world.root() / "tmp";
        std::filesystem::create_directories(temporary);
        ::chmod(temporary.c_str(), 01777);
        std::vector<std::filesystem::path> taken = {temporary / ("kestrilo-" + std::to_string(::getuid()))};
        const auto cacheFolder = world.home() / ".cache";
        const auto cacheName = cacheFolder / "kestrilo-runtime";
        if (row.taken == Taken::everyName) {
            std::filesystem::create_directories(cacheFolder);
            taken.push_back(cacheName);
        }
        for (const auto& folder : taken) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        // Theirs, and closed to the group and others: its owner may still
        // rename whatever lies in it.
        if (row.taken == Taken::cacheFolder) {
            ASSERT_EQ(::mkdir(cacheFolder.c_str(), 0755), 0);
            ASSERT_EQ(::chown(cacheFolder.c_str(), 65534, 65534), 0);
        }
        const std::map<std::string, std::string> noSession = {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", temporary.string()}};

        AppProcess first(world, {"--background"}, false, noSession);
        ASSERT_TRUE(first.awaitStarted());
        const auto before = settledFolderState(world.dataFolder());
        AppProcess second(world, {}, false, noSession);
        if (row.taken == Taken::temporaryName) {
            // The registry lies in the user's own cache folder: a hand-over.
            EXPECT_EQ(second.waitForExit(), 0);
            EXPECT_TRUE(first.awaitLogged(showReceived));
            struct stat info {};
            ASSERT_EQ(::lstat(cacheName.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, ::geteuid());
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        } else {
            EXPECT_TRUE(first.loggedPrefix("start: REFUSED the runtime folder: "));
            if (row.taken == Taken::cacheFolder) {
                EXPECT_TRUE(first.loggedPrefix("start: REFUSED the runtime folder: " + cacheFolder.string() +
                                               ", which holds " + cacheName.string() + ", belongs to user 65534"));
                EXPECT_TRUE(std::filesystem::is_empty(cacheFolder));
            }
            EXPECT_EQ(second.waitForExit(), 1);
            const std::string said = second.errorOutput();
            EXPECT_NE(said.find("Kestrilo: the data folder " + world.dataFolder().string() + " is in use by process " +
                                std::to_string(first.pid())),
                      std::string::npos)
                << said;
            EXPECT_TRUE(first.loggedPrefix("start: REFUSED the data folder " + world.dataFolder().string() +
                                           ", in use by process " + std::to_string(first.pid())));
        }
        EXPECT_EQ(folderState(world.dataFolder()), before);
        EXPECT_EQ(first.starts(), 1u);
        EXPECT_EQ(first.exitStatus(), std::nullopt);
        for (const auto& folder : taken) EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;
        EXPECT_EQ(first.terminate(), 0);
    }
}

}  // namespace
}  // namespace kestrilo::testing
