// The settings file in a temporary data folder: loading with its fallbacks,
// saving with the previous copy, build ids and the backups taken on upgrade.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/store/SettingsStore.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/UnreadableFile.h"

namespace kestrilo {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::diagMessages;
using testing::readFile;
using testing::writeFile;

// The log goes into the data folder of the environment; the store works in a
// folder of its own beside it, so that its files and the log do not mix.
class SettingsStoreTest : public ::testing::Test {
protected:
    // This member has to stay first: members are initialised in order of declaration, and both dir
    // and logFolder are built from root.
    testing::TemporaryFolder root;
    // Only a path. The fixture never creates this folder, and the tests of a first load and a
    // first save rely on finding none.
    std::filesystem::path dir = root / "data";
    std::filesystem::path logFolder = root / "log";
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", logFolder.string()};

    std::vector<std::string> logged() const { return diagMessages(logFolder); }
    // The names are sorted because a directory iterator promises no order. Names with a leading
    // dot are included, so a leftover temporary shows up in an exact comparison. A folder that
    // does not exist throws and fails the test.
    std::vector<std::string> namesIn(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Gives the text that a saved file is compared with. If encoding fails, the placeholder, which
    // is no JSON, makes the comparison fail instead of dereferencing an empty result.
    static std::string encoded(const AppSettings& settings) {
        auto text = SettingsStore::encoder().encode(settings);
        return text ? *text : "<unencodable>";
    }
    // Starts from normalised defaults, because load normalises what it reads: only then can a
    // saved document be expected back unchanged. Two results with different dpi values differ in
    // nothing else, so a test can tell which save a file came from.
    static AppSettings changed(std::int64_t dpi) {
        AppSettings s = SettingsStore::normalize(AppSettings());
        s.dpi = dpi;
        s.gamePaths["My Game"] = "/Games/My Game/run.sh";
        return s;
    }
};

// --- load -------------------------------------------------------------------

TEST_F(SettingsStoreTest, NoDataFolderGivesTheNormalizedDefaultsAndCreatesNothing) {
    EXPECT_EQ(SettingsStore::load(dir), SettingsStore::normalize(AppSettings()));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_THAT(logged(), IsEmpty());
}

// A missing settings file is treated apart from a damaged one. Both drop the sync base, but only
// damage is logged.
TEST_F(SettingsStoreTest, AMissingFileRemovesTheSyncBaseWithoutALogLine) {
    writeFile(dir / "sync-base.json", "{}");
    EXPECT_EQ(SettingsStore::load(dir), SettingsStore::normalize(AppSettings()));
    EXPECT_FALSE(std::filesystem::exists(dir / "sync-base.json"));
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(SettingsStoreTest, AReadableFileIsDecodedAndNormalizedAndKeepsTheSyncBase) {
    writeFile(dir / "settings.json", R"({"dpi": 50, "colorway": "mint", "buttons": {}})");
    writeFile(dir / "sync-base.json", "{}");
    AppSettings expected;
    expected.dpi = 50;
    expected.colorway = "mint";
    // Matches the empty buttons object in the file; without this the expectation would keep
    // whatever buttons the defaults hold.
    expected.buttons.clear();
    AppSettings loaded = SettingsStore::load(dir);
    EXPECT_EQ(loaded, SettingsStore::normalize(expected));
    // The comparison above puts both sides through normalize and would also pass if normalize did
    // nothing. These fixed values show that it works: a dpi of 50 is raised to 100, and the empty
    // buttons are filled up to four.
    EXPECT_EQ(loaded.dpi, 100);
    EXPECT_EQ(loaded.buttons.size(), 4u);
    EXPECT_TRUE(std::filesystem::exists(dir / "sync-base.json"));
    EXPECT_THAT(logged(), IsEmpty());
}

// One way of spoiling settings.json. The name also becomes the end of the test's name, where
// googletest takes only letters, digits and underscores.
struct DamageCase {
    const char* name;
    std::function<void(const std::filesystem::path& file)> damage;
};
// Failures name the row, not its bytes.
void PrintTo(const DamageCase& row, std::ostream* out) { *out << row.name; }

class SettingsStoreDamagedTest : public SettingsStoreTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SettingsStoreDamagedTest, GivesDefaultsLogsLoadFailedAndRemovesTheSyncBase) {
    GetParam().damage(dir / "settings.json");
    writeFile(dir / "sync-base.json", R"({"schemaVersion":2})");
    // Taken after the damage and before the load, so that the last check compares the bytes on
    // both sides of the load.
    auto before = readFile(dir / "settings.json");

    EXPECT_EQ(SettingsStore::load(dir), SettingsStore::normalize(AppSettings()));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("settings: LOAD FAILED "));
    // The line must go on after the fixed prefix, so a failure logged without a reason does not
    // pass.
    EXPECT_GT(lines[0].size(), std::string_view("settings: LOAD FAILED ").size());
    EXPECT_FALSE(std::filesystem::exists(dir / "sync-base.json"));
    // load never writes the settings file.
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
    EXPECT_EQ(readFile(dir / "settings.json"), before);
}

// The rows fail at different stages: broken syntax, valid JSON whose top level is not an object, a
// byte that never occurs in UTF-8, and a path that cannot be read as a file at all.
INSTANTIATE_TEST_SUITE_P(
    Damage, SettingsStoreDamagedTest,
    ::testing::Values(DamageCase{"notJson", [](const auto& f) { writeFile(f, "{\"enabled\": tru"); }},
                      DamageCase{"empty", [](const auto& f) { writeFile(f, ""); }},
                      DamageCase{"topLevelArray", [](const auto& f) { writeFile(f, "[1, 2]"); }},
                      DamageCase{"topLevelNull", [](const auto& f) { writeFile(f, "null"); }},
                      DamageCase{"invalidUtf8", [](const auto& f) { writeFile(f, "{\"colorway\": \"\xff\"}"); }},
                      DamageCase{"folderOfThatName",
                                 [](const auto& f) { std::filesystem::create_directories(f / "inner"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the damaged bytes through two saves. With no earlier copy in the folder, the first save
// moves them into settings.json.bak, and the second replaces them there with the 1600 document.
// They are gone from the previous copy after that.
TEST_F(SettingsStoreTest, DamagedFileMovesIntoThePreviousCopyOnTheNextSave) {
    writeFile(dir / "settings.json", "not json at all");
    AppSettings live = SettingsStore::load(dir);
    EXPECT_THAT(logged(), ElementsAre(StartsWith("settings: LOAD FAILED ")));

    AppSettings first = changed(1600);
    SettingsStore::save(first, dir);
    EXPECT_EQ(readFile(dir / "settings.json.bak"), "not json at all");
    EXPECT_EQ(SettingsStore::load(dir), first);

    AppSettings second = changed(2400);
    SettingsStore::save(second, dir);
    EXPECT_EQ(readFile(dir / "settings.json.bak"), encoded(first));
    EXPECT_EQ(readFile(dir / "settings.json"), encoded(second));
    // Still the single line from the first load: neither the two saves nor the load between them
    // added one.
    EXPECT_THAT(logged(), ElementsAre(StartsWith("settings: LOAD FAILED ")));
    (void)live;
}

// A file that is there but cannot be read (a home's file left to root by a
// sudo run, an I/O error of a network home) holds settings this run never
// saw: the defaults stand in for them, and no save goes over the file or its
// previous copy.
class SettingsStoreUnreadableTest : public SettingsStoreTest,
                                    public ::testing::WithParamInterface<testing::UnreadableKind> {
protected:
    // Kind, mode, inode, size, modification time and link target of each
    // entry: what a save that wrote anything would change.
    std::vector<std::string> entries() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            // lstat describes a link itself and not what it points to, so a link replaced by a
            // regular file would show.
            struct stat info {};
            EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
            std::error_code code;
            const auto target = std::filesystem::read_symlink(entry.path(), code);
            // The inode gives away a file replaced by a rename even if its bytes are the same. The
            // access time is left out, since merely reading a file may change it.
            found.push_back(fmt::format("{} {:o} {} {} {}.{} {}", entry.path().filename().string(), info.st_mode,
                                        info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                                        code ? "" : target.string()));
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Covers load and save together: the load has to report the file without changing it, and the
// saves have to refuse on their own, since each is called with nothing but settings and a folder.
TEST_P(SettingsStoreUnreadableTest, LoadSaysWhichFileAndWhyAndNoSaveGoesOverItOrItsCopy) {
    const std::string settingsBytes = encoded(changed(1600));
    const std::string copyBytes = encoded(changed(2400));
    writeFile(dir / "settings.json", settingsBytes);
    writeFile(dir / "settings.json.bak", copyBytes);
    GetParam().make(dir / "settings.json");
    // Taken after make has run, so that what the row itself changed belongs to the starting state.
    const auto before = entries();
    {
        // A privileged process can read a file whatever its mode, which would defeat a row that
        // relies on the mode. The guard covers the load and the saves and ends with this block.
        testing::NoFileModeOverride noOverride;
        auto loaded = SettingsStore::loadReporting(dir, std::chrono::system_clock::now());
        EXPECT_EQ(loaded.settings, SettingsStore::normalize(AppSettings()));
        ASSERT_TRUE(loaded.problem);
        EXPECT_TRUE(loaded.problem->unreadable);
        EXPECT_THAT(loaded.problem->reason,
                    AllOf(HasSubstr((dir / "settings.json").string()), HasSubstr(GetParam().reason)));
        // No bytes could be read, so there is no content to keep and no place to name.
        EXPECT_FALSE(loaded.problem->keptIn);
        // Two saves, because the refusal must last: the first failed attempt must not clear the
        // way for the second. Each one adds its own SAVE FAILED line to the log checked at the
        // end.
        for (std::int64_t dpi : {3200, 4000}) {
            auto saved = SettingsStore::save(changed(dpi), dir);
            ASSERT_FALSE(saved);
            EXPECT_THAT(saved.error().message, AllOf(HasSubstr(GetParam().reason), HasSubstr("not written over")));
        }
    }
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(readFile(dir / "settings.json.bak"), copyBytes);
    // The mode is reset only after entries() has been compared, because chmod changes a recorded
    // value. Where the row left a link there is no original file at this path to open, and the
    // comparison has already covered the link's target.
    if (!std::filesystem::is_symlink(dir / "settings.json")) {
        ::chmod((dir / "settings.json").c_str(), 0600);
        EXPECT_EQ(readFile(dir / "settings.json"), settingsBytes);
    }
    EXPECT_THAT(logged(), ElementsAre(AllOf(StartsWith("settings: LOAD FAILED "), HasSubstr("not written over")),
                                      StartsWith("settings: SAVE FAILED "), StartsWith("settings: SAVE FAILED ")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsStoreUnreadableTest, ::testing::Values(testing::modeZero, testing::readFails),
                         [](const auto& info) { return std::string(info.param.name); });

// --- save -------------------------------------------------------------------

TEST_F(SettingsStoreTest, FirstSaveCreatesTheFolderAndWritesTheEncodedDocumentWithoutACopy) {
    AppSettings settings = changed(1200);
    // Neither dir nor the folder below it exists yet, so the save has to create both levels.
    SettingsStore::save(settings, dir / "deeper");
    auto content = readFile(dir / "deeper" / "settings.json");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, encoded(settings));
    // Pretty-printed, slashes as they are.
    EXPECT_THAT(*content, ::testing::HasSubstr("\"/Games/My Game/run.sh\""));
    EXPECT_THAT(*content, ::testing::HasSubstr("\n  \"version\": 1,\n"));
    // Nothing else is left in the folder: no copy, no temporary file.
    EXPECT_THAT(namesIn(dir / "deeper"), ElementsAre("settings.json"));
    // The document comes back equal only because changed() is already normalised.
    EXPECT_EQ(SettingsStore::load(dir / "deeper"), settings);
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(SettingsStoreTest, SaveWritesTheValueAsGiven) {
    AppSettings unnormalized;
    // Far below the 100 to which load raises a dpi of 50. The file must still hold 5: normalising
    // belongs to load, and save writes what it is given.
    unnormalized.dpi = 5;
    SettingsStore::save(unnormalized, dir);
    EXPECT_EQ(readFile(dir / "settings.json"), encoded(unnormalized));
}

struct SaveFailureCase {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& root)> arrange;  // gives the folder to save to
};
// Failures name the row, not its bytes.
void PrintTo(const SaveFailureCase& row, std::ostream* out) { *out << row.name; }

class SettingsStoreSaveFailureTest : public SettingsStoreTest, public ::testing::WithParamInterface<SaveFailureCase> {};

// A save that fails reports it once, whichever step stopped it: creating the folder or putting the
// file in place.
TEST_P(SettingsStoreSaveFailureTest, LogsSaveFailedAndReturns) {
    std::filesystem::path folder = GetParam().arrange(root.path());
    SettingsStore::save(changed(1600), folder);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("settings: SAVE FAILED "));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SettingsStoreSaveFailureTest,
    ::testing::Values(SaveFailureCase{"folderUnderARegularFile",
                                      [](const auto& r) {
                                          writeFile(r / "file", "x");
                                          return r / "file" / "data";
                                      }},
                      SaveFailureCase{"dataFolderIsAFile",
                                      [](const auto& r) {
                                          writeFile(r / "data", "x");
                                          return r / "data";
                                      }},
                      SaveFailureCase{"settingsFileIsAFolder",
                                      [](const auto& r) {
                                          // The file inside makes settings.json a folder that is
                                          // not empty, which a rename of a regular file cannot
                                          // replace.
                                          writeFile(r / "data" / "settings.json" / "inner", "x");
                                          return r / "data";
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStoreTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    // A folder named settings.json cannot be replaced by a file.
    writeFile(dir / "settings.json" / "inner", "old");
    SettingsStore::save(changed(1600), dir);
    EXPECT_EQ(readFile(dir / "settings.json" / "inner"), "old");
    // Temporaries have names such as .settings.json.Ab3xQ9, so testing the prefix finds one
    // whatever its ending.
    for (const auto& name : namesIn(dir)) EXPECT_THAT(name, ::testing::Not(StartsWith(".settings.json"))) << name;
}

TEST_F(SettingsStoreTest, AnUnencodableDocumentTouchesNoFile) {
    SettingsStore::save(changed(1600), dir);
    AppSettings broken = changed(2400);
    // JSON has no number for infinity, so encoding fails. That must happen before any file is
    // touched: if the previous copy were made first, the 1600 document would already be in
    // settings.json.bak.
    broken.gestureDistanceMm = std::numeric_limits<double>::infinity();
    SettingsStore::save(broken, dir);
    EXPECT_THAT(logged(), ElementsAre(StartsWith("settings: SAVE FAILED ")));
    EXPECT_EQ(readFile(dir / "settings.json"), encoded(changed(1600)));
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bak"));
}

TEST_F(SettingsStoreTest, APreviousCopyOfAnyKindIsReplaced) {
    SettingsStore::save(changed(1600), dir);
    // A folder with content cannot be replaced by renaming a file onto it, so the save has to
    // clear the whole tree away first.
    writeFile(dir / "settings.json.bak" / "deep" / "file", "x");
    SettingsStore::save(changed(2400), dir);
    EXPECT_EQ(readFile(dir / "settings.json"), encoded(changed(2400)));
    EXPECT_EQ(readFile(dir / "settings.json.bak"), encoded(changed(1600)));
    EXPECT_THAT(logged(), IsEmpty());
}

// --- build ids and upgrade backups -------------------------------------------

// 1741943700 s is 2025-03-14 09:15:00 UTC.
constexpr std::int64_t kMarch14 = 1741943700;

// Sets access and modification time to the same whole second. A failed ASSERT in this helper marks
// the test as failed but returns only from the helper, so the test goes on.
void setModified(const std::filesystem::path& file, std::int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(SettingsStoreTest, BuildIdIsTheModificationTimeInUtc) {
    // POSIX zones count the offset westwards, so -5:30 lies east of UTC. Local time would be
    // 14:45, and the expected 091500 can therefore come only from UTC.
    testing::ScopedEnvironment zone{"TZ", "<+0530>-5:30"};
    writeFile(dir / "Kestrilo", "binary");
    setModified(dir / "Kestrilo", kMarch14);
    EXPECT_EQ(SettingsStore::buildId(dir / "Kestrilo"), "20250314091500");
    EXPECT_EQ(SettingsStore::buildId(dir / "missing"), std::nullopt);
}

class BackupTest : public SettingsStoreTest {
protected:
    // Backups are named in local time; the zone is fixed for the test.
    testing::ScopedEnvironment zone{"TZ", "<+0530>-5:30"};
    std::chrono::system_clock::time_point now{std::chrono::seconds(kMarch14)};
    std::filesystem::path backups = dir / "backups";
    // The instant in now is 09:15 UTC, and 5:30 more gives 14:45 local time, hence 144500. The
    // last part is the id of the build that is starting, not of the one before it.
    std::string expectedBackup = "settings-20250314-144500-before-20250401120000.json";

    // The build id and the time are fixed, so a second call in the same test aims at the same
    // backup name.
    void upgrade() { SettingsStore::backupOnUpgrade("20250401120000", dir, now); }
};

TEST_F(BackupTest, FirstStartOfABuildWithSettingsTakesOneBackup) {
    writeFile(dir / "settings.json", R"({"dpi": 1600})");
    upgrade();
    EXPECT_THAT(namesIn(backups), ElementsAre(expectedBackup));
    // The backup holds the file's own bytes. Had the settings been decoded and encoded again, the
    // other fields would appear too.
    EXPECT_EQ(readFile(backups / expectedBackup), R"({"dpi": 1600})");
    EXPECT_EQ(readFile(dir / "build.txt"), "20250401120000");
    EXPECT_THAT(logged(), ElementsAre(fmt::format("settings: backed up to {} (build none -> 20250401120000)",
                                                  (backups / expectedBackup).string())));
}

TEST_F(BackupTest, TheLogLineNamesThePreviousBuild) {
    writeFile(dir / "settings.json", "{}");
    // White space on both sides of the id, with a carriage return as well; the log line below must
    // show the bare id.
    writeFile(dir / "build.txt", "\n 20250101000000\r\n");
    upgrade();
    EXPECT_THAT(logged(), ElementsAre(fmt::format("settings: backed up to {} (build 20250101000000 -> 20250401120000)",
                                                  (backups / expectedBackup).string())));
    EXPECT_EQ(readFile(dir / "build.txt"), "20250401120000");
}

// Without settings there is nothing to back up, so not even an empty backups folder appears. The
// build is still recorded, so the next start of the same build has nothing to do.
TEST_F(BackupTest, FirstStartOnANewMachineOnlyRecordsTheBuild) {
    upgrade();
    EXPECT_THAT(namesIn(dir), ElementsAre("build.txt"));
    EXPECT_EQ(readFile(dir / "build.txt"), "20250401120000");
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(BackupTest, TheSameBuildWithALineEndDoesNothing) {
    writeFile(dir / "settings.json", "{}");
    writeFile(dir / "build.txt", "20250401120000\n");
    upgrade();
    EXPECT_FALSE(std::filesystem::exists(backups));
    // The line end is ignored in the comparison and still there afterwards, which shows that an
    // unchanged build does not rewrite the file.
    EXPECT_EQ(readFile(dir / "build.txt"), "20250401120000\n");
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(BackupTest, KeepsTheTwentyGreatestBackupsAndLeavesOtherFilesAlone) {
    writeFile(dir / "settings.json", "{}");
    std::vector<std::string> old;
    for (int day = 1; day <= 25; ++day) {
        // The date leads the name, so the list is already in ascending order. Day 14, for example,
        // gives settings-20250214-080000-before-20250204.json.
        old.push_back(fmt::format("settings-202502{:02}-080000-before-2025020{}.json", day, day % 10));
        writeFile(backups / old.back(), "{}");
    }
    // Each of these misses the pattern of a backup name in its start or its ending, the last one
    // only by its capital letter. They neither count towards the twenty nor get removed.
    for (const char* other : {"notes.txt", "settings-keep.txt", "old-settings-1.json", "Settings-2.json"})
        writeFile(backups / other, "x");

    // Makes 26 backups, six over the limit. Days 1 to 6 go, while days 7 to 25 stay beside the new
    // one, whose March date sorts last.
    upgrade();
    std::vector<std::string> expected = {expectedBackup};
    // The 19 greatest old names stay beside the new one.
    expected.insert(expected.end(), old.end() - 19, old.end());
    for (const char* other : {"notes.txt", "settings-keep.txt", "old-settings-1.json", "Settings-2.json"})
        expected.push_back(other);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(backups), expected);
}

// Backups of the same second and build share a name, and the later one wins; no number is added to
// keep both.
TEST_F(BackupTest, ABackupOfTheSameNameIsReplaced) {
    writeFile(dir / "settings.json", R"({"dpi": 2400})");
    writeFile(backups / expectedBackup, "older");
    upgrade();
    EXPECT_EQ(readFile(backups / expectedBackup), R"({"dpi": 2400})");
}

// The build is recorded only after its backup has succeeded. If build.txt were updated regardless,
// the next start would find its own id there and never take the missing backup.
TEST_F(BackupTest, AFileNamedBackupsFailsTheBackupAndKeepsTheOldBuild) {
    writeFile(dir / "settings.json", "{}");
    writeFile(dir / "build.txt", "20250101000000");
    writeFile(backups, "in the way");
    upgrade();
    EXPECT_THAT(logged(), ElementsAre(StartsWith("settings: BACKUP FAILED ")));
    EXPECT_EQ(readFile(dir / "build.txt"), "20250101000000");
    // The next start tries again, and succeeds once the way is clear.
    std::filesystem::remove(backups);
    upgrade();
    EXPECT_EQ(readFile(dir / "build.txt"), "20250401120000");
    EXPECT_THAT(namesIn(backups), ElementsAre(expectedBackup));
}

TEST_F(BackupTest, ABuildFileThatCannotBeWrittenFailsTheStep) {
    writeFile(dir / "settings.json", "{}");
    // A folder in place of build.txt can be neither read as an id nor written over. The backup is
    // still taken first, so the log holds its success and then the failure to record the build.
    std::filesystem::create_directories(dir / "build.txt");
    upgrade();
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("settings: backed up to "));
    EXPECT_THAT(lines[1], StartsWith("settings: BACKUP FAILED "));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "build.txt"));
}

// There are no settings to copy here, so what fails is recording the build: no folder can be made
// below a regular file. Even then the step logs the failure.
TEST_F(BackupTest, ADataFolderUnderARegularFileFailsWithoutSettings) {
    writeFile(root / "file", "x");
    SettingsStore::backupOnUpgrade("20250401120000", root / "file" / "data", now);
    EXPECT_THAT(logged(), ElementsAre(StartsWith("settings: BACKUP FAILED ")));
}

// --- encoder and decoder -------------------------------------------------------

TEST(SettingsStoreCodingTest, EncoderAndDecoderRoundTrip) {
    AppSettings settings = SettingsStore::normalize(AppSettings());
    settings.gamePaths["Portal"] = "/opt/games/portal";
    auto text = SettingsStore::encoder().encode(settings);
    ASSERT_TRUE(text);
    // JSON also allows a slash to be escaped, so this pins the plain form that keeps paths
    // readable in the file.
    EXPECT_THAT(*text, ::testing::HasSubstr("\"/opt/games/portal\""));
    auto decoded = SettingsStore::decoder().decode<AppSettings>(*text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, settings);
    // One is valid JSON of the wrong kind and the other is cut short. Both come back as a result
    // without a value.
    EXPECT_FALSE(SettingsStore::decoder().decode<AppSettings>("[]"));
    EXPECT_FALSE(SettingsStore::decoder().decode<AppSettings>("{"));
}

}  // namespace
}  // namespace kestrilo
