/*
 * Checks where a sign-in is kept: SessionFile saves it as an owner-only file, and SessionMigration
 * moves one over from the keychain. The file tests work on real temporary folders and look at
 * modes, names and contents. The migration test replaces the keychain and the file with callbacks
 * that count their calls. Both read the diagnostic log, which KESTRILO_DATA points at the test's
 * own folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/account/SessionFile.h"
#include "core/account/SessionMigration.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using testing::TemporaryFolder;

// Only the base differs between sessions, which is how a test tells one save from another. The
// token is a fixed text, so the log can be searched for it.
AccountSession sessionFor(const std::string& base) {
    AccountUser user;
    user.id = "u1";
    user.email = "a@example.com";
    return AccountSession{base, "secret-token", user};
}

// st_mode also holds the file type, so the mask keeps the permission bits alone: 0100600 becomes
// 0600.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Sorted because a directory is listed in no particular order.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SessionFile, WritesOwnerOnlyInOneStepAndReadsBack) {
    TemporaryFolder root;
    // Neither "new" nor "data" exists yet, so the first save has to create both levels.
    auto folder = root / "new" / "data";
    SessionFile file(folder, SessionFile::defaultName);
    EXPECT_FALSE(file.exists());
    EXPECT_FALSE(file.load());

    ASSERT_TRUE(file.save(sessionFor("http://127.0.0.1:1")));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file.url), 0600u);
    EXPECT_EQ(file.load(), sessionFor("http://127.0.0.1:1"));
    // Compact JSON, and nothing left beside it.
    EXPECT_EQ(*file.loadData(),
              R"({"baseUrl":"http://127.0.0.1:1","token":"secret-token","user":{"id":"u1","email":"a@example.com","emailVerified":false}})");
    // A temporary file left behind by the save would show up here as a second name.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"session.json"});

    ASSERT_TRUE(file.save(sessionFor("http://127.0.0.1:2")));
    EXPECT_EQ(file.load()->baseUrl, "http://127.0.0.1:2");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"session.json"});

    file.remove();
    EXPECT_FALSE(file.exists());
    file.remove();  // nothing there: ignored
}

// The settings store makes the data folder first, with the usual mode; the
// sign-in saved into it still lies in an owner-only folder, after every save.
TEST(SessionFile, AnExistingFolderIsMadeOwnerOnlyOnEverySave) {
    TemporaryFolder root;
    auto folder = root / "data";
    std::filesystem::create_directories(folder);
    SessionFile file(folder, SessionFile::defaultName);
    // chmod sets the exact mode, where a newly created folder's mode would depend on the umask.
    // The second round also saves over the file left by the first.
    for (mode_t before : {0755u, 0777u}) {
        SCOPED_TRACE(before);
        ASSERT_EQ(::chmod(folder.c_str(), before), 0);
        ASSERT_TRUE(file.save(sessionFor("http://127.0.0.1:1")));
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(file.url), 0600u);
    }
}

TEST(SessionFile, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
    TemporaryFolder root;
    // The log is read from the root while the session lies in root/data, so the log is not among
    // the names counted below.
    testing::ScopedEnvironment data("KESTRILO_DATA", root.path().string());
    auto folder = root / "data";
    SessionFile file(folder, SessionFile::defaultName);
    ASSERT_TRUE(file.save(sessionFor("http://old")));

    // A folder in the file's place makes the rename fail.
    SessionFile blocked(folder, "blocked.json");
    std::filesystem::create_directories(blocked.url / "inside");
    EXPECT_FALSE(blocked.save(sessionFor("http://new")));
    // "blocked.json" is the folder put in the way. A third name would be the temporary file of the
    // failed save.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"blocked.json", "session.json"}));
    EXPECT_EQ(file.load()->baseUrl, "http://old");

    auto lines = testing::diagMessages(root.path());
    // One line exactly: the successful save before it logs nothing. Asserting the count also keeps
    // lines[0] in range.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("account: SESSION SAVE FAILED rename ")) << lines[0];
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
}

TEST(SessionFile, WhatIsNotASessionLoadsAsNothing) {
    TemporaryFolder root;
    SessionFile file(root.path(), SessionFile::sandboxName);
    // An empty file, cut-off JSON, a user without an email and an array at the top. None loads,
    // and loading does not remove the file.
    for (const char* content : {"", "{", R"({"baseUrl":"b","token":"t","user":{"id":"u"}})", "[]"}) {
        testing::writeFile(file.url, content);
        EXPECT_FALSE(file.load()) << content;
        EXPECT_TRUE(file.exists());
    }
}

TEST(SessionMigration, MovesAReadableItemAndLeavesTheRestAlone) {
    const std::string good = R"({"baseUrl":"http://b","token":"t","user":{"id":"u","email":"e"}})";
    // The first three members are what the callbacks answer; the rest is what the run must then
    // have done.
    struct Case {
        SessionKeychain::Read item;
        bool saves;
        std::int32_t deleteStatus;
        SessionMigration::Outcome outcome;
        int deletes;
        int saved;
        std::vector<std::string> lines;
    };
    using Outcome = SessionMigration::Outcome;
    // The item is deleted in two cases: after a successful save, or when its data is no session at
    // all. A failed save leaves it in place, so the sign-in isn't lost. Status 0 without data
    // counts as not readable and deletes nothing. A failed delete still counts as migrated and is
    // only logged, unless the item was already gone, which isn't logged either.
    const Case cases[] = {
        {{SessionKeychain::noSuchItem, std::nullopt}, true, 0, Outcome::nothing, 0, 0, {}},
        {{-25308, std::nullopt}, true, 0, Outcome::notReadable, 0, 0, {}},
        {{0, std::nullopt}, true, 0, Outcome::notReadable, 0, 0, {}},
        {{0, std::string("not a session")}, true, 0, Outcome::nothing, 1, 0, {}},
        {{0, good}, false, 0, Outcome::notSaved, 0, 1, {}},
        {{0, good}, true, 0, Outcome::migrated, 1, 1, {}},
        {{0, good}, true, -25293, Outcome::migrated, 1, 1, {"account: KEYCHAIN DELETE FAILED -25293"}},
        {{0, good}, true, SessionKeychain::noSuchItem, Outcome::migrated, 1, 1, {}},
    };
    for (const Case& c : cases) {
        // Each case gets a new folder, so the log lines compared at the end are its own.
        TemporaryFolder root;
        testing::ScopedEnvironment data("KESTRILO_DATA", root.path().string());
        int deletes = 0, saved = 0;
        auto outcome = SessionMigration::run([&] { return c.item; },
                                             [&](const AccountSession& s) {
                                                 ++saved;
                                                 EXPECT_EQ(s.token, "t");
                                                 return c.saves;
                                             },
                                             [&] {
                                                 ++deletes;
                                                 return c.deleteStatus;
                                             });
        EXPECT_EQ(outcome, c.outcome) << c.item.status;
        EXPECT_EQ(deletes, c.deletes) << c.item.status;
        EXPECT_EQ(saved, c.saved) << c.item.status;
        EXPECT_EQ(testing::diagMessages(root.path()), c.lines);
    }
}

TEST(SessionKeychain, ThisSystemHasNoLegacyItem) {
    SessionKeychain keychain(std::string(SessionKeychain::defaultService) + ".sandbox", "session");
    // This is the status that the first migration case maps to "nothing", so a migration over this
    // keychain neither saves nor deletes.
    EXPECT_EQ(keychain.loadDataWithoutPrompt().status, SessionKeychain::noSuchItem);
    EXPECT_FALSE(keychain.loadDataWithoutPrompt().data);
    EXPECT_EQ(keychain.deleteWithoutPrompt(), SessionKeychain::noSuchItem);
}

}  // namespace
}  // namespace kestrilo
