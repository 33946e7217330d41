// The settings files when things go wrong around them: saves killed at any
// moment, temporaries left behind, a settings file that is a link, a pipe, a
// device or a folder, and content that is not settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/store/SettingsStore.h"
#include "tests/probes/SettingsSaveDocuments.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/SaveKills.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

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

std::string encodedSettings(const AppSettings& settings) {
    auto text = SettingsStore::encoder().encode(settings);
    return text ? *text : "<unencodable>";
}

class SettingsDurabilityTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path dir = root / "data";
    std::filesystem::path logFolder = root / "log";
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", logFolder.string()};
    testing::ScopedEnvironment zone{"TZ", "UTC"};
    // 2025-03-14 09:15:00 UTC.
    std::chrono::system_clock::time_point now{std::chrono::seconds(1741943700)};

    void SetUp() override { std::filesystem::create_directories(dir); }

    std::vector<std::string> logged() const { return diagMessages(logFolder); }
    static std::vector<std::string> namesIn(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code code;
        for (const auto& entry : std::filesystem::directory_iterator(folder, code))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string encoded(const AppSettings& settings) { return encodedSettings(settings); }
    static bool decodes(const std::optional<std::string>& text) {
        return text && SettingsStore::decoder().decode<AppSettings>(*text).has_value();
    }
};

// --- kills --------------------------------------------------------------------

TEST_F(SettingsDurabilityTest, SavesKilledAtRandomMomentsLeaveWholeFilesAndNoTemporaryAfterTheNextSave) {
    testing::TemporaryFolder memory(testing::memoryFolderBase());
    const auto dir = memory / "data";
    const std::string first = encoded(testing::savedDocument(0));
    const std::string second = encoded(testing::savedDocument(1));
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(0), dir));
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(1), dir));

    std::mt19937 random(20251216);
    std::uniform_int_distribution<int> savesBeforeKill(0, 3);
    const int kills = testing::plannedKills(300);
    int killedMidway = 0;
    // A kill straight after a "saved" line tends to land where the child was
    // preempted, just after writing it, on a loaded machine: a random pause
    // of up to one save of this build puts it anywhere in the child's loop.
    // Every other kill comes the moment a save's temporary appears, which a
    // slow build's loop holds for a sliver of its time. Past the planned
    // kills it goes on until one has landed inside a save, up to `most`
    // rounds in all.
    const auto period = testing::savePeriod(KESTRILO_SETTINGS_SAVE_PROBE, {(memory / "pace").string()});
    std::uniform_int_distribution<long> pauseMicros(0, period.count());
    constexpr int most = 1200;
    for (int round = 0; round < kills || (killedMidway == 0 && round < most); ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        testing::TemporaryWatch watch(dir);
        testing::ChildProcess child(KESTRILO_SETTINGS_SAVE_PROBE, {dir.string()}, {});
        if (round % 2 == 1) {
            EXPECT_TRUE(watch.waitForOne(std::chrono::seconds(10)));
        } else {
            for (int wanted = savesBeforeKill(random); wanted > 0; --wanted)
                ASSERT_EQ(child.readLine(), "saved");
            ::usleep(static_cast<useconds_t>(pauseMicros(random)));
        }
        ASSERT_TRUE(child.signal(SIGKILL));
        (void)child.wait();

        auto names = namesIn(dir);
        killedMidway += std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("."); });
        auto settings = readFile(dir / "settings.json");
        ASSERT_TRUE(settings == first || settings == second) << "settings.json is neither document";
        auto copy = readFile(dir / "settings.json.bak");
        ASSERT_TRUE(copy == first || copy == second) << "settings.json.bak is neither document";

        ASSERT_TRUE(SettingsStore::save(testing::savedDocument(round % 2), dir));
        EXPECT_THAT(namesIn(dir), ElementsAre("settings.json", "settings.json.bak"));
    }
    // The kills did land inside saves, or the test showed nothing.
    EXPECT_GT(killedMidway, 0);
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(SettingsDurabilityTest, TheNextSaveRemovesOnlyItsOwnAbandonedTemporaries) {
    const auto outside = root / "outside.txt";
    writeFile(outside, "keep me");
    for (const char* name : {".settings.json.Ab3xQ9", ".settings.json.bak.000000", ".build.txt.zzzzzz"})
        writeFile(dir / name, "half");
    // Not of our naming, a link, a folder: all left alone.
    const std::vector<std::string> strangers = {".settings.json.short", ".notes.txt.Ab3xQ9", "settings.json.Ab3xQ9",
                                                ".settings.json.Ab3x-9"};
    for (const auto& name : strangers) writeFile(dir / name, "theirs");
    std::filesystem::create_symlink(outside, dir / ".settings.json.LiNk00");
    std::filesystem::create_directories(dir / ".settings.json.F0lder");
    // One that a live writer still holds.
    writeFile(dir / ".settings.json.Held00", "being written");
    int held = ::open((dir / ".settings.json.Held00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(0), dir));
    ::close(held);

    std::vector<std::string> expected = {".settings.json.F0lder", ".settings.json.Held00", ".settings.json.LiNk00",
                                         "settings.json"};
    expected.insert(expected.end(), strangers.begin(), strangers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(dir), expected);
    EXPECT_EQ(readFile(outside), "keep me");
}

// --- the previous copy and the backups ------------------------------------------

TEST_F(SettingsDurabilityTest, ThePreviousCopyKeepsTheModeOfTheFileItCopies) {
    writeFile(dir / "settings.json", encoded(testing::savedDocument(0)));
    std::filesystem::permissions(dir / "settings.json", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(1), dir));
    struct stat attributes {};
    ASSERT_EQ(::stat((dir / "settings.json.bak").c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(dir / "settings.json.bak"), encoded(testing::savedDocument(0)));
}

TEST_F(SettingsDurabilityTest, ALinkedSettingsFileIsCopiedByContentIntoThePreviousCopyAndTheBackups) {
    const auto real = root / "dotfiles" / "kestrilo.json";
    writeFile(real, encoded(testing::savedDocument(0)));
    std::filesystem::create_symlink(real, dir / "settings.json");
    // A previous copy that is a link is replaced, not written through.
    const auto elsewhere = root / "elsewhere.json";
    writeFile(elsewhere, "not to be touched");
    std::filesystem::create_symlink(elsewhere, dir / "settings.json.bak");

    SettingsStore::backupOnUpgrade("20250401120000", dir, now);
    EXPECT_EQ(SettingsStore::load(dir), testing::savedDocument(0));
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(1), dir));

    const auto backup = dir / "backups" / "settings-20250314-091500-before-20250401120000.json";
    for (const auto& copy : {dir / "settings.json.bak", backup}) {
        SCOPED_TRACE(copy.string());
        EXPECT_FALSE(std::filesystem::is_symlink(copy));
        EXPECT_EQ(readFile(copy), encoded(testing::savedDocument(0)));
    }
    EXPECT_EQ(readFile(elsewhere), "not to be touched");
    EXPECT_EQ(readFile(dir / "settings.json"), encoded(testing::savedDocument(1)));
}

TEST_F(SettingsDurabilityTest, UnreadableContentIsKeptOnceInTheBackupsAndOutlivesTwoSaves) {
    const std::string typo = "{\n  \"dpi\": 1600,\n  \"enabled\": tru\n}\n";
    writeFile(dir / "settings.json", typo);
    const auto kept = dir / "backups" / "settings-20250314-091500-unreadable.json";

    EXPECT_EQ(SettingsStore::load(dir, now), SettingsStore::normalize(AppSettings()));
    EXPECT_THAT(logged(), ElementsAre(AllOf(StartsWith("settings: LOAD FAILED decode "),
                                            HasSubstr("its content is kept in " + kept.string()))));
    EXPECT_EQ(readFile(kept), typo);

    // A second start with the same file keeps no second copy.
    (void)SettingsStore::load(dir, now + std::chrono::minutes(5));
    EXPECT_THAT(namesIn(dir / "backups"), ElementsAre(kept.filename()));

    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(0), dir));
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(1), dir));
    EXPECT_NE(readFile(dir / "settings.json.bak"), typo);
    EXPECT_EQ(readFile(kept), typo);

    // Other unreadable content in the same second gets a name of its own.
    writeFile(dir / "settings.json", "{\"dpi\":");
    (void)SettingsStore::load(dir, now);
    EXPECT_EQ(readFile(dir / "backups" / "settings-20250314-091500-2-unreadable.json"), "{\"dpi\":");
}

// Settings saved twice, then damaged before a start: the save after that
// start keeps the previous copy, the only readable earlier settings, while
// the damaged bytes stay in the backups (or were nothing to keep).
TEST_F(SettingsDurabilityTest, ADamagedFileKeptInTheBackupsLeavesAReadablePreviousCopy) {
    struct Row {
        const char* name;
        std::string damaged;
    };
    for (const Row& row : {Row{"a typo", "{\n  \"dpi\": 1600,\n  \"enabled\": tru\n}\n"}, Row{"an empty file", ""},
                           Row{"no object", "[1, 2]"}}) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(SettingsStore::save(testing::savedDocument(0), dir));
        ASSERT_TRUE(SettingsStore::save(testing::savedDocument(1), dir));
        writeFile(dir / "settings.json", row.damaged);

        EXPECT_EQ(SettingsStore::load(dir, now), SettingsStore::normalize(AppSettings()));
        ASSERT_TRUE(SettingsStore::save(testing::savedDocument(2), dir));
        EXPECT_EQ(readFile(dir / "settings.json.bak"), encodedSettings(testing::savedDocument(0)));
        if (!row.damaged.empty())
            EXPECT_EQ(readFile(dir / "backups" / "settings-20250314-091500-unreadable.json"), row.damaged);
        EXPECT_EQ(readFile(dir / "settings.json"), encodedSettings(testing::savedDocument(2)));

        // Once settings.json holds settings again, saves go on as ever.
        ASSERT_TRUE(SettingsStore::save(testing::savedDocument(3), dir));
        EXPECT_EQ(readFile(dir / "settings.json.bak"), encodedSettings(testing::savedDocument(2)));
    }
}

// A save over damage that no load saw (the file was damaged under a running
// program, or an import replaces it) keeps it as a load does: once in the
// backups, with a readable previous copy left as it is. Without such a copy
// the damaged content also goes into the previous copy, as ever.
TEST_F(SettingsDurabilityTest, ASaveOverDamageThatWasNotLoadedKeepsItInTheBackupsOnce) {
    const std::string typo = "{\"version\": 3, \"enabled\": tru";
    const auto kept = dir / "backups" / "settings-20250314-091500-unreadable.json";
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(0), dir));
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(1), dir));
    writeFile(dir / "settings.json", typo);

    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(2), dir, now));
    EXPECT_EQ(readFile(dir / "settings.json.bak"), encoded(testing::savedDocument(0)));
    EXPECT_EQ(readFile(kept), typo);
    EXPECT_THAT(logged(), ElementsAre("settings: " + (dir / "settings.json").string() +
                                      " was not settings; its content is kept in " + kept.string()));
    // The same damage again a minute later: the copy is reused, unlogged.
    writeFile(dir / "settings.json", typo);
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(3), dir, now + std::chrono::minutes(1)));
    EXPECT_THAT(namesIn(dir / "backups"), ElementsAre(kept.filename()));
    EXPECT_EQ(logged().size(), 1u);
    EXPECT_EQ(readFile(dir / "settings.json.bak"), encoded(testing::savedDocument(0)));

    // No readable previous copy: the damage goes there too.
    std::filesystem::remove_all(dir);
    writeFile(dir / "settings.json", "[1, 2]");
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(0), dir, now));
    EXPECT_EQ(readFile(dir / "settings.json.bak"), "[1, 2]");
    EXPECT_EQ(readFile(kept), "[1, 2]");
}

// Damaged content that could not be kept in the backups goes into the
// previous copy after all: one place keeps it.
TEST_F(SettingsDurabilityTest, DamagedContentThatCouldNotBeKeptGoesIntoThePreviousCopy) {
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(0), dir));
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(1), dir));
    writeFile(dir / "settings.json", "{\"dpi\":");
    writeFile(dir / "backups", "a file in the way");

    (void)SettingsStore::load(dir, now);
    ASSERT_TRUE(SettingsStore::save(testing::savedDocument(2), dir));
    EXPECT_EQ(readFile(dir / "settings.json.bak"), "{\"dpi\":");
}

TEST_F(SettingsDurabilityTest, KeptUnreadableCopiesAgeOutWithTheNewestTwentyRule) {
    for (int day = 1; day <= 20; ++day) writeFile(dir / "backups" / fmt::format("settings-202501{:02}-000000-before-x.json", day), "{}");
    writeFile(dir / "settings.json", "[broken");
    (void)SettingsStore::load(dir, now);
    auto names = namesIn(dir / "backups");
    EXPECT_EQ(names.size(), SettingsStore::backupsKept);
    EXPECT_EQ(names.back(), "settings-20250314-091500-unreadable.json");
    EXPECT_EQ(names.front(), "settings-20250102-000000-before-x.json");
}

// --- odd settings files -------------------------------------------------------

struct OddFile {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& root)> make;
    bool loads;  // whether it holds settings that load
};
void PrintTo(const OddFile& row, std::ostream* out) { *out << row.name; }

class OddSettingsFileTest : public SettingsDurabilityTest, public ::testing::WithParamInterface<OddFile> {};

// Each row returns at once (a hang fails the test by its time-out): a pipe
// without a writer, a device without an end and a folder are refused as
// unreadable, a link to settings is read through, and the next save puts a
// regular file in place of anything but a folder.
TEST_P(OddSettingsFileTest, LoadsSavesAndBacksUpWithoutBlocking) {
    const auto file = dir / "settings.json";
    GetParam().make(file, root.path());

    AppSettings loaded = SettingsStore::load(dir, now);
    auto lines = logged();
    if (GetParam().loads) {
        EXPECT_EQ(loaded, testing::savedDocument(0));
        EXPECT_THAT(lines, IsEmpty());
    } else {
        EXPECT_EQ(loaded, SettingsStore::normalize(AppSettings()));
        EXPECT_THAT(lines, ElementsAre(StartsWith("settings: LOAD FAILED ")));
    }

    SettingsStore::backupOnUpgrade("20250401120000", dir, now);
    auto saved = SettingsStore::save(testing::savedDocument(1), dir);
    std::error_code code;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(file, code))) {
        EXPECT_FALSE(saved);
    } else {
        EXPECT_TRUE(saved);
        EXPECT_EQ(readFile(file), encoded(testing::savedDocument(1)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OddSettingsFileTest,
    ::testing::Values(
        OddFile{"namedPipe", [](const auto& f, const auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
        OddFile{"linkToANamedPipe",
                [](const auto& f, const auto& r) {
                    ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0);
                    std::filesystem::create_symlink(r / "pipe", f);
                },
                false},
        OddFile{"folder", [](const auto& f, const auto&) { std::filesystem::create_directories(f / "inner"); }, false},
        OddFile{"endlessDevice", [](const auto& f, const auto&) { std::filesystem::create_symlink("/dev/zero", f); },
                false},
        OddFile{"emptyDevice", [](const auto& f, const auto&) { std::filesystem::create_symlink("/dev/null", f); },
                false},
        OddFile{"empty", [](const auto& f, const auto&) { writeFile(f, ""); }, false},
        OddFile{"truncated",
                [](const auto& f, const auto&) {
                    std::string whole = encodedSettings(testing::savedDocument(0));
                    writeFile(f, whole.substr(0, whole.size() / 2));
                },
                false},
        OddFile{"linkToSettings",
                [](const auto& f, const auto& r) {
                    writeFile(r / "real.json", encodedSettings(testing::savedDocument(0)));
                    std::filesystem::create_symlink(r / "real.json", f);
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo
