// The settings sync's stored base: strict where the sync depends on it,
// lenient for the kept table, and never failing its caller.

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/sync/SyncBase.h"
#include "tests/core/sync/SyncTestSupport.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

// Exercises SyncBase on real temporary folders: deleting, reading and saving sync-base.json.
// Reading keeps three outcomes apart, namely a base, no base, and a file that could not be read;
// load() gives just the base or nothing. Deleting and saving return normally even if they fail, so
// the tests look at the files left behind and, for saves, at the diagnostic log. Tests that read
// the log first point KESTRILO_DATA at their own folder, so that the messages land where
// testing::diagMessages looks for them.
struct DeleteCase {
    const char* name;
    // Runs inside the test, because the files can only be laid out once its temporary folder
    // exists. The path returned need not exist.
    std::function<std::filesystem::path(const testing::TemporaryFolder&)> arrange;  // gives the folder to pass
};
// Failures name the row, not its bytes.
void PrintTo(const DeleteCase& row, std::ostream* out) { *out << row.name; }

class SyncBaseDeleteTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(SyncBaseDeleteTest, LeavesNoBaseAndReturnsNormally) {
    testing::TemporaryFolder root;
    std::filesystem::path folder = GetParam().arrange(root);
    SyncBase::deleteFrom(folder);
    std::error_code ignored;
    // The overload with an error code does not throw on a filesystem error, which matters for rows
    // whose folder is missing or lies under a file. For baseIsAFolder it also demands that a
    // folder named sync-base.json is gone together with its content.
    EXPECT_FALSE(std::filesystem::exists(folder / "sync-base.json", ignored));
    // Nothing else in the folder is touched, and nothing is logged there.
    if (std::filesystem::is_directory(folder, ignored)) {
        EXPECT_FALSE(std::filesystem::exists(folder / "diag.log"));
        // Only the storedBase row writes this file, so the check concerns that row alone.
        if (std::filesystem::exists(folder / "settings.json")) {
            EXPECT_EQ(testing::readFile(folder / "settings.json"), "{}");
        }
    }
}

// noFolder and folderUnderAFile fail differently: in the first the parents do not exist, in the
// second a regular file stands where a folder is needed, which the system reports as its own
// error. Neither may reach the caller.
INSTANTIATE_TEST_SUITE_P(
    Folders, SyncBaseDeleteTest,
    ::testing::Values(
        DeleteCase{"storedBase",
                   [](const auto& root) {
                       testing::writeFile(root / "sync-base.json", R"({"schemaVersion":2})");
                       testing::writeFile(root / "settings.json", "{}");
                       return root.path();
                   }},
        DeleteCase{"noBase", [](const auto& root) { return root.path(); }},
        DeleteCase{"noFolder", [](const auto& root) { return root / "missing" / "data"; }},
        DeleteCase{"folderUnderAFile",
                   [](const auto& root) {
                       testing::writeFile(root / "file", "x");
                       return root / "file" / "data";
                   }},
        DeleteCase{"baseIsAFolder",
                   [](const auto& root) {
                       testing::writeFile(root / "sync-base.json" / "inner", "x");
                       return root.path();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoadCase {
    const char* name;
    const char* file;
    std::optional<std::int64_t> revision;  // nothing: no base
    // Compared only if a base is expected; in rows without a revision the 0 is a filler.
    std::size_t keptButtons;
};
void PrintTo(const LoadCase& row, std::ostream* out) { *out << row.name; }

class SyncBaseLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SyncBaseLoadTest, IsStrictAboutRevisionAndDocumentOnly) {
    testing::TemporaryFolder root;
    // Set before the read, so that anything it logs would show up in the check at the end.
    testing::ScopedEnvironment data("KESTRILO_DATA", root.path().string());
    testing::writeFile(root / "sync-base.json", GetParam().file);
    const auto read = SyncBase::read(root.path());
    ASSERT_TRUE(read) << read.error().message;  // content that does not decode is no base, not a failed read
    const std::optional<SyncBase>& base = *read;
    // Asserted before the values are compared, so the row's revision is dereferenced only if it
    // has one.
    ASSERT_EQ(base.has_value(), GetParam().revision.has_value());
    if (base) {
        EXPECT_EQ(base->revision, *GetParam().revision);
        EXPECT_EQ(base->kept.size(), GetParam().keptButtons);
        EXPECT_EQ(base->document, testing::docOf(R"({"shared": {"colorway": "red"}})"));
    }
    // Content that does not decode is an ordinary answer and leaves no trace in the log.
    EXPECT_TRUE(testing::diagMessages(root.path()).empty());
}

// Shared by the rows because the test compares each base it gets with this one document.
#define DOC R"("document": {"shared": {"colorway": "red"}})"

// The revision must be a whole number that fits 64 bits: -4 passes, while "12", 12.5 and 1e300
// mean no base. The kept table can never cost the base: missing, null or 5 reads as empty. It is
// taken whole or not at all, so in {"a": {}, "b": []} the array under "b" empties the table and
// the count is 0, not 1.
INSTANTIATE_TEST_SUITE_P(
    Files, SyncBaseLoadTest,
    ::testing::Values(
        LoadCase{"complete", R"({"revision": 12, )" DOC R"(, "kept": {"back": {"up": {"none": true}}}})", 12, 1},
        LoadCase{"keptMissing", R"({"revision": 12, )" DOC "}", 12, 0},
        LoadCase{"keptNumber", R"({"revision": 12, )" DOC R"(, "kept": 5})", 12, 0},
        LoadCase{"keptNull", R"({"revision": 12, )" DOC R"(, "kept": null})", 12, 0},
        LoadCase{"keptOneButtonNotAnObject", R"({"revision": 3, )" DOC R"(, "kept": {"a": {}, "b": []}})", 3, 0},
        LoadCase{"negativeRevision", R"({"revision": -4, )" DOC "}", -4, 0},
        LoadCase{"revisionAsText", R"({"revision": "12", )" DOC "}", std::nullopt, 0},
        LoadCase{"revisionWithFraction", R"({"revision": 12.5, )" DOC "}", std::nullopt, 0},
        LoadCase{"revisionTooLarge", R"({"revision": 1e300, )" DOC "}", std::nullopt, 0},
        LoadCase{"revisionMissing", "{" DOC "}", std::nullopt, 0},
        LoadCase{"documentNotAnObject", R"({"revision": 1, "document": [1]})", std::nullopt, 0},
        LoadCase{"documentMissing", R"({"revision": 1})", std::nullopt, 0},
        LoadCase{"notAnObject", "[]", std::nullopt, 0},
        LoadCase{"notJSON", R"({"revision": 1, )", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

#undef DOC

TEST(SyncBaseLoad, NoFileIsNoBase) {
    testing::TemporaryFolder root;
    testing::writeFile(root / "file", "x");
    testing::writeFile(root / "folder" / "sync-base.json" / "inner", "x");
    // Four ways to have no file: an empty folder, a missing one, a regular file in place of the
    // folder, and a folder in place of the file. None of them is an error for read(), and load()
    // agrees.
    for (const std::filesystem::path& folder : {root.path(), root / "missing", root / "file", root / "folder"}) {
        SCOPED_TRACE(folder.string());
        const auto read = SyncBase::read(folder);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_FALSE(*read);
        EXPECT_FALSE(SyncBase::load(folder));
    }
}

// The distinction matters to the merge: without a base the remote wins conflicting units, so a
// passing read error taken for "no base" could cost local changes.
TEST(SyncBaseLoad, AFileThatCouldNotBeReadIsAFailureNotNoBase) {
    testing::TemporaryFolder root;
    // A valid base is on disk, so the failures below can only come from the reader passed in.
    testing::writeFile(root / "sync-base.json", R"({"revision": 3, "document": {}})");
    for (int error : {EMFILE, ENFILE, EIO, EACCES, ESTALE, ENOMEM}) {
        SCOPED_TRACE(std::strerror(error));
        // Stands in for the file reader and fails with the given errno, which spares the test from
        // provoking conditions such as too many open files.
        const auto read = SyncBase::read(root.path(), [error](const std::filesystem::path& path) {
            return FileSystem::FileResult<std::string>(
                std::unexpected(platform::Error::fromErrno("open " + path.string(), error)));
        });
        ASSERT_FALSE(read);
        // The code has to arrive unchanged, so that a caller can tell the causes apart.
        EXPECT_EQ(read.error().code, error);
        EXPECT_NE(read.error().message.find("sync-base.json"), std::string::npos);
    }
    // The same file through the real reader is a base.
    const auto read = SyncBase::read(root.path());
    // Both layers are checked, the expected and the optional inside it, before the revision is
    // read through them.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->revision, 3);
}

SyncBase sampleBase() {
    SyncBase base;
    // This is 2^53 + 1; a detour through double would turn it into 9007199254740992.
    base.revision = 9007199254740993;  // beyond a double's exact integers
    base.document = testing::docOf(R"({"schemaVersion": 2, "shared": {"gestures": {"back": {"up": {"mouse": "x"}}}},
                                       "url": "https://example.invalid/a"})");
    base.kept["back"]["up"] = testing::treeOf(R"({"keys": "Win+K", "os": "mac"})");
    return base;
}

// Neither "new" nor "data" exists beforehand, so save() has to create both levels.
TEST(SyncBaseSave, WritesWhatLoadReadsIntoAFolderItCreates) {
    testing::TemporaryFolder root;
    testing::ScopedEnvironment data("KESTRILO_DATA", root.path().string());
    const SyncBase base = sampleBase();
    base.save(root / "new" / "data");
    const auto text = testing::readFile(root / "new" / "data" / "sync-base.json");
    ASSERT_TRUE(text);
    // Looks at the text itself, as a check through load() alone would not show the indentation or
    // the exact digits on disk.
    EXPECT_NE(text->find("\n  \"revision\": 9007199254740993"), std::string::npos) << *text;
    EXPECT_NE(text->find("https://example.invalid/a"), std::string::npos) << "slashes stay unescaped";
    EXPECT_EQ(SyncBase::load(root / "new" / "data"), base);
    EXPECT_TRUE(testing::diagMessages(root.path()).empty());
}

TEST(SyncBaseSave, AFailureIsLoggedAndLeavesTheOldFile) {
    testing::TemporaryFolder root;
    testing::ScopedEnvironment data("KESTRILO_DATA", root.path().string());
    // A regular file in the place of the parent makes it impossible to create blocked/data,
    // whatever rights the test runs with.
    testing::writeFile(root / "blocked", "a file where the folder should be");
    sampleBase().save(root / "blocked" / "data");
    const auto lines = testing::diagMessages(root.path());
    // Exactly one line for one failed save; asserted because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("sync: SAVE BASE FAILED ")) << lines[0];

    // A base that is a folder cannot be replaced; nothing inside it is touched.
    testing::writeFile(root / "data" / "sync-base.json" / "inner", "x");
    // Differs from deleteFrom(), which does remove a folder of this name.
    sampleBase().save(root / "data");
    EXPECT_EQ(testing::readFile(root / "data" / "sync-base.json" / "inner"), "x");
    // The log still holds the line of the first failure, so 2 means that the second save added
    // exactly one.
    EXPECT_EQ(testing::diagMessages(root.path()).size(), 2u);
}

}  // namespace
}  // namespace kestrilo
