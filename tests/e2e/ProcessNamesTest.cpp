// What ps and top show of the running program: the process under its own
// name, its threads under theirs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/runtime/Thread.h"
#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {
namespace {

std::string comm(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string name;
    std::getline(in, name);
    return name;
}

std::set<std::string> threadNames(pid_t pid) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        names.insert(comm(task.path() / "comm"));
    return names;
}

TEST(ProcessNames, TheProcessKeepsItsNameAndItsThreadsTheirs) {
    AppWorld world;
    AppProcess app(world, {"--background"}, true);
    ASSERT_TRUE(app.awaitStarted());
    // The mice opened and diverted: the input, HID and mouse threads run.
    ASSERT_TRUE(gestureButtonDiverted(app));
    const std::string process = "/proc/" + std::to_string(app.pid());
    EXPECT_EQ(comm(process + "/comm"), "Kestrilo");
    const auto names = threadNames(app.pid());
    for (const char* thread : {"Kestrilo input", "Kestrilo HID", "Kestrilo mouse", "Kestrilo signals"})
        EXPECT_TRUE(names.contains(platform::Thread::kernelName(thread))) << thread;
    EXPECT_FALSE(names.contains("main"));
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
