// kestrilo-settings on a data folder of the test's own: an import keeps the
// settings it replaces, and a save that fails is reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "core/store/SettingsStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/SettingsText.h"

namespace kestrilo {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::writeFile;

using testing::settingsText;

// Each test starts the real tool as a child process with KESTRILO_DATA set to a folder under the
// temporary root, then checks the exit code, the printed text and the files left behind.
class SettingsToolTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    // Built from `root`, so it must stay declared after it. The path is only named here, not
    // created: each test makes what it needs, and the usage test relies on its absence.
    std::filesystem::path dir = root / "data";

    // Both streams arrive together in `output`, so a test that has to tell errors from output
    // calls runChild or runChildApart itself.
    testing::ChildResult run(const std::vector<std::string>& arguments, const std::filesystem::path& data) {
        return testing::runChild(KESTRILO_SETTINGS_TOOL, arguments,
                                 {{"KESTRILO_DATA", data.string()}, {"KESTRILO_DIAG", "1"}},
                                 testing::ChildStreams::outputAndErrors);
    }
};

// The previous copy tells one save from two: 1600 is replaced by 3200, so .bak must hold 1600. A
// second save during the import would leave 3200 in both files.
TEST_F(SettingsToolTest, AnImportSavesOnceSoThePreviousCopyHoldsTheOldSettings) {
    writeFile(dir / "settings.json", settingsText(1600));
    writeFile(root / "new.json", settingsText(3200));
    auto result = run({"--import", (root / "new.json").string()}, dir);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(dir / "settings.json"), settingsText(3200));
    EXPECT_EQ(readFile(dir / "settings.json.bak"), settingsText(1600));
}

TEST_F(SettingsToolTest, AFailedSaveIsReportedWithANonZeroStatus) {
    struct Case {
        const char* name;
        std::filesystem::path data;
        std::vector<std::string> arguments;
    };
    // A regular file where a parent folder is needed: root/file/data can't be created, whatever
    // the permissions of the user running the test.
    writeFile(root / "file", "in the way");
    writeFile(root / "new.json", settingsText(3200));
    // Here the data folder is usable but settings.json is itself a folder, and not an empty one,
    // so a file can't be renamed over it.
    std::filesystem::create_directories(dir / "settings.json" / "inner");
    // The rows without arguments expect the same failure as the import, because a plain run saves
    // too.
    for (const auto& row : {Case{"folderUnderAFile", root / "file" / "data", {}},
                            Case{"settingsFileIsAFolder", dir, {}},
                            Case{"importIntoAFolderUnderAFile", root / "file" / "data",
                                 {"--import", (root / "new.json").string()}}}) {
        SCOPED_TRACE(row.name);
        auto result = run(row.arguments, row.data);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.output, HasSubstr("kestrilo-settings: the settings were not saved: "));
    }
}

// Settings that cannot be read give way to the defaults: said on the errors,
// with the copy that keeps the bytes, while the output shows the defaults.
TEST_F(SettingsToolTest, DamagedSettingsAreSaidToGiveWayToTheDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // of settings.json; nothing: no file
        bool said;                           // the line on the errors
        bool kept;                           // its bytes in backups
    };
    // An empty file is unreadable and so reported, but has no bytes to keep: `said` without
    // `kept`. A missing file is no damage, so the defaults are used silently.
    for (const auto& row : {Case{"not JSON", "{\"enabled\": tru", true, true},
                            Case{"not an object", "[1, 2]", true, true},
                            Case{"empty", "", true, false},
                            Case{"missing", std::nullopt, false, false},
                            Case{"settings", settingsText(1600), false, false}}) {
        SCOPED_TRACE(row.name);
        // Rows share one folder. Without this, the copy kept for "not JSON" would still be in
        // backups when "empty" expects none.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (row.content) writeFile(dir / "settings.json", *row.content);
        const auto result = testing::runChildApart(KESTRILO_SETTINGS_TOOL, {}, {{"KESTRILO_DATA", dir.string()}},
                                                   root.path().string());
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_THAT(result.output, HasSubstr("data folder: " + dir.string() + "\n{"));
        // Silence is the whole check for these rows; the backups and the saved file are looked at
        // only where damage was reported.
        if (!row.said) {
            EXPECT_EQ(result.errors, "");
            continue;
        }
        // Only the start and the end of the message are fixed; the decoder's own reason between
        // them may change freely.
        EXPECT_THAT(result.errors, ::testing::StartsWith("kestrilo-settings: settings.json could not be read (decode " +
                                                         (dir / "settings.json").string() + ": "));
        EXPECT_THAT(result.errors, ::testing::EndsWith("; the defaults are now in use\n"));
        // With the newline required at the end, a count of one means the whole report is a single
        // line.
        EXPECT_EQ(std::ranges::count(result.errors, '\n'), 1) << result.errors;
        std::optional<std::filesystem::path> copy;
        // With the error code, a missing backups folder gives an empty loop instead of an
        // exception, and `copy` stays unset.
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "backups", none))
            if (entry.path().filename().string().ends_with("-unreadable.json")) copy = entry.path();
        // Must be an ASSERT: the checks below dereference `copy` whenever `kept` is set.
        ASSERT_EQ(copy.has_value(), row.kept);
        if (row.kept) {
            EXPECT_THAT(result.errors, HasSubstr("); its bytes are kept in " + copy->string() + ";"));
            EXPECT_EQ(readFile(*copy), row.content);
        } else {
            EXPECT_THAT(result.errors, ::testing::Not(HasSubstr("kept in")));
        }
        // The defaults are what the file holds now.
        EXPECT_EQ(readFile(dir / "settings.json"),
                  SettingsStore::encoder().encode(SettingsStore::normalize(AppSettings())).value());
    }
}

TEST_F(SettingsToolTest, TheUsageNamesTheDataFolderAndOnlyAskingForItSucceeds) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
    };
    // Wrong usage exits with 2, distinct from the 1 of a failed save.
    for (const auto& row : {Case{"--help", {"--help"}, 0}, Case{"--combo without text", {"--combo"}, 2},
                            Case{"--import without a file", {"--import"}, 2}, Case{"an unknown option", {"--bogus"}, 2}}) {
        SCOPED_TRACE(row.name);
        auto result = run(row.arguments, dir);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_THAT(result.output, HasSubstr("usage: kestrilo-settings "));
        EXPECT_THAT(result.output, HasSubstr("data folder: " + dir.string() + " "));
        // Asking for the usage, or asking wrongly, touches no data folder.
        EXPECT_FALSE(std::filesystem::exists(dir));
    }
    // The usage goes to the output when asked for, to the errors otherwise.
    EXPECT_THAT(testing::runChild(KESTRILO_SETTINGS_TOOL, {"--help"}, {{"KESTRILO_DATA", dir.string()}}).output,
                HasSubstr("usage: kestrilo-settings "));
    EXPECT_EQ(testing::runChild(KESTRILO_SETTINGS_TOOL, {"--combo"}, {{"KESTRILO_DATA", dir.string()}}).output, "");
}

}  // namespace
}  // namespace kestrilo
