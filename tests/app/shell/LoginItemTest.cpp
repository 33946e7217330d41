// The login item with real files in a temporary configuration folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/shell/LoginItem.h"
#include "core/shell/DesktopEntry.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::readFile;
using testing::writeFile;

// Drives the login item's static calls against a real autostart entry and checks both the file
// left on disk and the lines logged. Each test gets its own temporary root. The two environment
// overrides point the configuration and the log into it, so root has to stay declared before them
// and the paths built from it. Tests change the entry through set and repoint or by writing it
// directly, then read it back through program() or as raw text.
class LoginItemTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (root / "config").string()};
    testing::ScopedEnvironment log{"KESTRILO_DATA", (root / "data").string()};
    const std::filesystem::path entryFile = root / "config" / "autostart" / "com.mavendel.kestrilo.desktop";
    const std::filesystem::path installed = "/home/u/Applications/Kestrilo.app/Contents/MacOS/Kestrilo";

    std::vector<std::string> logged() const { return testing::diagMessages(root / "data"); }
    // Empty when the file is missing, does not parse or names no program, so comparing the result
    // with a path fails in all three cases.
    std::optional<std::string> program() const {
        auto text = readFile(entryFile);
        if (!text) return std::nullopt;
        auto entry = DesktopEntry::parse(*text);
        return entry ? entry->program() : std::nullopt;
    }
};

TEST_F(LoginItemTest, OnOffAndRepointRoundTrip) {
    EXPECT_EQ(LoginItem::file(), entryFile);
    // Off with no file: nothing to do, and true.
    EXPECT_TRUE(LoginItem::set(false));
    // Checks the folder rather than the file: switching off must not even create autostart.
    EXPECT_FALSE(std::filesystem::exists(entryFile.parent_path()));
    // A repoint never creates the entry.
    LoginItem::repoint(installed);
    EXPECT_FALSE(std::filesystem::exists(entryFile));

    // On: the running executable with "--background", the folder created.
    ASSERT_TRUE(LoginItem::set(true));
    // The link resolves to the test binary itself, which is what set(true) has to record when
    // given no path.
    const auto running = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(program(), running.string());
    EXPECT_THAT(*readFile(entryFile), HasSubstr(" --background\n"));

    // Written on every call: a hand-made change is overwritten.
    writeFile(entryFile, "[Desktop Entry]\nExec=/elsewhere\n");
    ASSERT_TRUE(LoginItem::set(true));
    EXPECT_EQ(program(), running.string());

    LoginItem::repoint(installed);
    EXPECT_EQ(program(), installed.string());
    // The match is exact, so it also shows that the earlier set calls and the repoint without an
    // entry logged nothing.
    EXPECT_THAT(logged(), ElementsAre("login item: now opens " + installed.string()));

    // Already there: no write, no line.
    const auto before = std::filesystem::last_write_time(entryFile);
    LoginItem::repoint(installed);
    // Comparing the contents would miss a rewrite with identical bytes; the time shows it.
    EXPECT_EQ(std::filesystem::last_write_time(entryFile), before);
    EXPECT_EQ(logged().size(), 1u);

    EXPECT_TRUE(LoginItem::set(false));
    EXPECT_FALSE(std::filesystem::exists(entryFile));
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(LoginItemTest, ARepointKeepsEverythingElseOfAHandEditedEntry) {
    writeFile(entryFile,
              "# mine\n[Desktop Entry]\nType=Application\nName=Kestrilo\nExec=/old/Kestrilo --background -v\n"
              "X-KDE-autostart-phase=2\n\n[Extra]\nKey=Value\n");
    LoginItem::repoint(installed);
    const auto text = readFile(entryFile);
    ASSERT_TRUE(text);
    for (const char* kept : {"# mine", "X-KDE-autostart-phase=2", "[Extra]", "Key=Value"}) EXPECT_THAT(*text, HasSubstr(kept));
    // Only the program part of Exec changes: /old/Kestrilo gives way to the installed path, while
    // --background -v stays.
    EXPECT_THAT(*text, HasSubstr("Exec=" + installed.string() + " --background -v\n"));
}

TEST_F(LoginItemTest, AnUnreadableEntryIsLeftAloneAndStillCounts) {
    const std::string damaged = "this is [not a desktop entry\n";
    writeFile(entryFile, damaged);
    LoginItem::repoint(installed);
    EXPECT_EQ(readFile(entryFile), damaged);
    EXPECT_THAT(logged(), ElementsAre("login item: " + entryFile.string() + " unreadable, not repointed"));
}

TEST_F(LoginItemTest, FailuresAreLoggedAndAnsweredFalse) {
    // The autostart folder is a file: nothing can be written into it.
    writeFile(entryFile.parent_path(), "in the way");
    EXPECT_FALSE(LoginItem::set(true));
    EXPECT_THAT(logged(), ElementsAre(StartsWith("login item: write FAILED ")));
    EXPECT_FALSE(LoginItem::set(true, std::nullopt));

    // A folder in place of the entry cannot be removed as a file.
    std::filesystem::remove(entryFile.parent_path());
    // The inner folder matters: std::filesystem::remove deletes an empty directory, so only a
    // non-empty one makes the removal fail.
    std::filesystem::create_directories(entryFile / "inner");
    EXPECT_FALSE(LoginItem::set(false));
    // Looks at the last line only, because the log still holds the write failure from above.
    EXPECT_THAT(logged().back(), StartsWith("login item: remove FAILED "));
}

}  // namespace
}  // namespace kestrilo
