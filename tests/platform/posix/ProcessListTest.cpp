/*
 * Checks the process list and the executable lookup against the live system, then a child the test
 * starts and ends, then a made-up folder passed in place of the default. Live ids can't be
 * predicted, so there the list is only searched for a known one; the made-up folder allows exact
 * results.
 */
#include "platform/posix/ProcessList.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

TEST(ProcessList, FindsThisProcessAndItsExecutable) {
    auto ids = ProcessList::processIds();
    EXPECT_NE(std::ranges::find(ids, ::getpid()), ids.end());
    EXPECT_TRUE(std::ranges::all_of(ids, [](std::int32_t pid) { return pid > 0; }));
    auto path = ProcessList::executablePath(::getpid());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(ProcessList::executablePath(0), std::nullopt);
    EXPECT_EQ(ProcessList::executablePath(-1), std::nullopt);
}

TEST(ProcessList, AChildsExecutableKeepsItsPathAfterTheFileIsRemoved) {
    testing::TemporaryFolder bin;
    testing::SpawnedProgram child("/bin/sleep", bin / "child_program", {"600"});
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(ProcessList::executablePath(child.pid()), child.path().string());
    std::filesystem::remove(child.path());
    EXPECT_EQ(ProcessList::executablePath(child.pid()), child.path().string()) << "without \" (deleted)\"";
    // Copied while the child still runs, because the lookups after end() need the number.
    pid_t pid = child.pid();
    child.end();
    EXPECT_EQ(ProcessList::executablePath(pid), std::nullopt);
    // A child that has exited but not been waited for keeps its entry in /proc, so this also needs
    // end() to have reaped it.
    auto ids = ProcessList::processIds();
    EXPECT_EQ(std::ranges::find(ids, pid), ids.end());
}

TEST(ProcessList, ReadsAFolderLaidOutLikeProc) {
    testing::TemporaryFolder proc;
    // The targets need not exist, since a link's text can be read without following it.
    auto link = [&](const std::string& entry, const std::string& target) {
        std::filesystem::create_directories(proc / entry);
        std::filesystem::create_symlink(target, proc / entry / "exe");
    };
    link("42", "/usr/bin/a");
    link("7", "/opt/b (deleted)");
    link("0", "/zero");
    // Read as a number this would be 7 again and put a duplicate in the list.
    link("007", "/leading-zero");
    link("12x", "/not-a-number");
    link("self", "/self");
    // Above 2147483647, the largest std::int32_t.
    link("99999999999", "/too-big");
    std::filesystem::create_directories(proc / "8");  // no exe link: a kernel thread
    testing::writeFile(proc / "9", "a file, not a process folder");

    auto ids = ProcessList::processIds(proc.path());
    std::ranges::sort(ids);
    // 9 is listed though it is a plain file: the name decides here, and only the path lookup below
    // comes back empty.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{7, 8, 9, 42}));

    struct Case {
        std::int32_t pid;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {42, "/usr/bin/a"}, {7, "/opt/b"}, {8, std::nullopt}, {9, std::nullopt}, {1234, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(ProcessList::executablePath(c.pid, proc.path()), c.path);
    }
    EXPECT_EQ(ProcessList::processIds(proc / "missing"), std::vector<std::int32_t>{});
}

}  // namespace
}  // namespace kestrilo::platform
