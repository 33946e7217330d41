// The registry of running instances as another program sees it: live
// instances in start order, terminated politely or by force through a pidfd.

#include <gtest/gtest.h>

#include "platform/posix/RunningApplicationRegistry.h"
#include "tests/e2e/AppProcess.h"

namespace kestrilo::testing {
namespace {

TEST(Registry, ListsLiveInstancesInStartOrderAndEndsThem) {
    AppWorld world;
    AppProcess first(world, {"--background"}, true);
    ASSERT_TRUE(first.awaitStarted());
    // One program on a data folder: the second sandbox instance has its own.
    AppProcess second(world, {"--background"}, true, {{"KESTRILO_DATA", (world.root() / "sandbox-2").string()}});
    ASSERT_TRUE(second.awaitStarted());

    platform::RunningApplicationRegistry registry(world.runtimeFolder(), nullptr);
    auto running = registry.list("com.mavendel.kestrilo");
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].pid, first.pid());
    EXPECT_EQ(running[1].pid, second.pid());
    EXPECT_EQ(running[0].executablePath, std::filesystem::canonical(KESTRILO_APP).string());
    EXPECT_TRUE(registry.list("com.example.other").empty());

    EXPECT_FALSE(registry.hasTerminated(first.pid()));
    ASSERT_TRUE(registry.terminate(first.pid()));
    EXPECT_EQ(first.waitForExit(), 0) << "a polite end runs the shutdown";
    ASSERT_TRUE(registry.forceTerminate(second.pid()));
    EXPECT_EQ(second.waitForExit(), 128 + SIGKILL);
    EXPECT_TRUE(registry.hasTerminated(second.pid()));
    EXPECT_TRUE(registry.list("com.mavendel.kestrilo").empty());
    EXPECT_FALSE(registry.terminate(second.pid())) << "an instance that is gone is not signalled";
}

}  // namespace
}  // namespace kestrilo::testing
