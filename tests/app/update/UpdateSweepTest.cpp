// The start-up sweep of an old app that a swap left behind, and the log line
// of a detached start that failed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "app/update/UpdateService.h"
#include "core/update/UpdateSwap.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

class UpdateSweep : public ::testing::Test {
protected:
    // Stays first: members are initialised in declaration order, and the three variables below are
    // built from this path.
    testing::TemporaryFolder root;
    testing::ScopedEnvironment home{"HOME", (root / "home").string()};
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", (root / "run").string()};
    testing::ScopedEnvironment data{"KESTRILO_DATA", (root / "data").string()};
    const system_clock::time_point touched{seconds(1'800'000'000)};

    // An old app beside the installed one, last touched at `touched`.
    void leaveOldApp() {
        testing::writeFile(UpdateSwap::oldPath() / "Contents" / "MacOS" / "Kestrilo", "old");
        // Access and modification time, both the same second as `touched`, so the ages in the
        // tests are exact.
        const timespec times[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
        // Done after the file is written, since creating "Contents" inside the folder renews the
        // folder's own time.
        ASSERT_EQ(::utimensat(AT_FDCWD, UpdateSwap::oldPath().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::vector<std::string> log() { return testing::diagMessages(root / "data"); }
};

TEST_F(UpdateSweep, RemovesAnOldAppOnlyOnceItIsOverAnHourOldAndNoSwapRuns) {
    leaveOldApp();
    // Exactly 3600 seconds is not yet over an hour, so the app stays; the call with 3601 further
    // down removes it.
    UpdateService::removeLeftoverOldApp(touched + seconds(3600));
    EXPECT_TRUE(fs::exists(UpdateSwap::oldPath()));

    // The lock counts by being there. The app is a day old in the next call, so only the lock can
    // keep it.
    fs::create_directories(UpdateService::swapLockPath());
    UpdateService::removeLeftoverOldApp(touched + seconds(86400));
    EXPECT_TRUE(fs::exists(UpdateSwap::oldPath())) << "a swap holds the lock";
    EXPECT_TRUE(log().empty());

    fs::remove_all(UpdateService::swapLockPath());
    UpdateService::removeLeftoverOldApp(touched + seconds(3601));
    EXPECT_FALSE(fs::exists(UpdateSwap::oldPath()));
    EXPECT_EQ(log(), std::vector<std::string>{"update: removed " + UpdateSwap::oldPath().string() +
                                              ", left over from an earlier update"});
    // Nothing left: nothing to do, nothing logged.
    UpdateService::removeLeftoverOldApp(touched + seconds(86400));
    // The one line is still that of the removal above.
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(UpdateSweep, ADetachedStartThatFailsLogsItsErrorNumber) {
    // The error number expected in the log is 2, ENOENT, because no program exists at this path.
    // The caller gets an empty result and no exception.
    EXPECT_EQ(UpdateService::spawnDetached({"/nonexistent/sh", "script"}), std::nullopt);
    EXPECT_EQ(log(), std::vector<std::string>{"update: posix_spawn FAILED 2"});
}

}  // namespace
}  // namespace kestrilo
