// The offer's decision table and the reopen script, run under /bin/sh with
// stand-in programs in a temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/shell/ApplicationsMove.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using Decision = ApplicationsMove::Decision;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::filesystem::path kInstalled = "/home/u/Applications/Kestrilo.app";

TEST(ApplicationsMoveTest, TheDecisionTable) {
    struct Row {
        const char* name;
        std::filesystem::path bundle;
        std::map<std::string, std::string> environment;
        bool movable;
        std::set<std::filesystem::path> declined;
        Decision expected;
    };
    const Row rows[] = {
        {"bareExecutable", "/home/u/src/build/kestrilo", {}, true, {}, Decision::stay},
        {"appWithOtherCase", "/home/u/Downloads/Kestrilo.APP", {}, true, {}, Decision::stay},
        {"installed", kInstalled, {}, true, {}, Decision::stay},
        {"sandbox", "/home/u/Downloads/Kestrilo.app", {{"KESTRILO_DATA", "/tmp/d"}}, true, {}, Decision::stay},
        {"emptySandboxVariable", "/home/u/Downloads/Kestrilo.app", {{"KESTRILO_DATA", ""}}, true, {}, Decision::move},
        {"declined", "/home/u/Downloads/Kestrilo.app", {}, true, {"/home/u/Downloads/Kestrilo.app"}, Decision::stay},
        {"translocated", "/private/var/folders/x/AppTranslocation/ABC/d/Kestrilo.app", {}, true, {}, Decision::copy},
        {"readOnly", "/media/disk/Kestrilo.app", {}, false, {}, Decision::copy},
        {"downloads", "/home/u/Downloads/Kestrilo.app", {}, true, {}, Decision::move},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ApplicationsMove::of(row.bundle, row.environment, row.movable, row.declined, kInstalled),
                  row.expected)
            << row.name;
    EXPECT_TRUE(ApplicationsMove::isTranslocated("/a/AppTranslocation/b"));
    EXPECT_FALSE(ApplicationsMove::isTranslocated("/a/AppTranslocation"));
    EXPECT_EQ(ApplicationsMove::stagedPath(kInstalled), "/home/u/Applications/.Kestrilo-new.app");
}

TEST(ApplicationsMoveTest, TheReopenArgumentsCarryThePathsAsParameters) {
    auto arguments = ApplicationsMove::reopen(4242, kInstalled, "/home/u/Down loads/Kestrilo.app");
    ASSERT_EQ(arguments.size(), 7u);
    EXPECT_EQ(arguments[0], "/bin/sh");
    EXPECT_EQ(arguments[1], "-c");
    EXPECT_EQ(arguments[3], "kestrilo-move");
    EXPECT_EQ(arguments[4], "4242");
    EXPECT_EQ(arguments[5], kInstalled.string());
    EXPECT_EQ(arguments[6], "/home/u/Down loads/Kestrilo.app");
    // No path is part of the script's own text.
    EXPECT_EQ(arguments[2].find("/home/u"), std::string::npos);
}

// A stand-in for the program: records that it started and with what, then
// runs until it is told to end (or, `lasting` false, ends at once).
void makeBundle(const std::filesystem::path& bundle, bool lasting) {
    const auto exe = bundle / "Contents" / "MacOS" / "Kestrilo";
    std::filesystem::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n"
                       << "echo \"$$ $#\" > \"$(dirname \"$0\")/started\"\n"
                       << (lasting ? "trap 'kill $! 2>/dev/null; exit 0' TERM\nsleep 30 &\nwait\n" : "exit 0\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
}

// Waits for the stand-in of `bundle` to have started and gives its pid.
std::optional<pid_t> startedPid(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "Contents" / "MacOS" / "started");
    pid_t pid = 0;
    int count = -1;
    if (!(in >> pid >> count)) return std::nullopt;
    EXPECT_EQ(count, 0) << "started with arguments";
    return pid;
}

// The pid of a process that has ended and been reaped.
pid_t endedProcess() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class ReopenScriptTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path installed = root / "Applications with space" / "Kestrilo.app";
    std::filesystem::path original = root / "Down$loads" / "Kestrilo.app";

    testing::ChildResult runScript() {
        auto arguments = ApplicationsMove::reopen(endedProcess(), installed, original);
        std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        return testing::runChild(arguments[0], rest, {});
    }
    void TearDown() override {
        for (const auto& bundle : {installed, original})
            if (auto pid = startedPid(bundle)) ::kill(*pid, SIGTERM);
    }
};

TEST_F(ReopenScriptTest, StartsTheInstalledCopyAndEndsWell) {
    makeBundle(installed, true);
    makeBundle(original, true);
    auto result = runScript();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(startedPid(installed));
    EXPECT_FALSE(startedPid(original));
}

TEST_F(ReopenScriptTest, FallsBackToTheOriginalWhenTheInstalledCopyCannotStart) {
    makeBundle(original, true);
    auto result = runScript();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "could not open " + installed.string() + ", opening " + original.string() + "\n");
    // Started in the background: it may take a moment to write its record.
    for (int i = 0; i < 1000 && !startedPid(original); ++i) ::usleep(10000);
    EXPECT_TRUE(startedPid(original));
}

TEST_F(ReopenScriptTest, FallsBackToTheOriginalWhenTheInstalledCopyIsNotRunningLater) {
    makeBundle(installed, false);
    makeBundle(original, true);
    auto result = runScript();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, installed.string() + " not running 5 s after opening it, opening " + original.string() + "\n");
    for (int i = 0; i < 1000 && !startedPid(original); ++i) ::usleep(10000);
    EXPECT_TRUE(startedPid(original));
}

}  // namespace
}  // namespace kestrilo
