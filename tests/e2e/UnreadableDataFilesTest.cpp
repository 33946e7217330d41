// A data folder whose settings.json and stats.json are there but cannot be
// read: the program runs on the defaults and empty statistics, says on
// standard error which files it cannot read and why, and a start (which saves
// the mice it finds), a change from the menu and a quit leave both files as
// they were, with no previous copy made of the defaults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/SettingsText.h"
#include "tests/support/UnreadableFile.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct UnreadableCase {
    UnreadableKind kind;
    bool sandbox;
};
void PrintTo(const UnreadableCase& row, std::ostream* out) {
    *out << row.kind.name << (row.sandbox ? " sandbox" : " normal");
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

class UnreadableDataFiles : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableDataFiles, ComeThroughAStartAChangeAndAQuitAsTheyWere) {
    const auto& row = GetParam();
    // Root reads a file whatever its mode: then the program starts without
    // that power.
    std::vector<std::string> arguments{"--background"};
    fs::path executable = KESTRILO_APP;
    if (row.kind.name == modeZero.name && ::geteuid() == 0) {
        auto launch = withoutPermissionOverride(arguments);
        if (!launch) GTEST_SKIP() << "root reads a file whatever its mode, and no setpriv";
        executable = launch->executable;
        arguments = launch->arguments;
    }
    AppWorld world;
    const fs::path data = row.sandbox ? world.sandboxFolder() : world.dataFolder();
    writeFile(data / "settings.json", settingsText(1600));
    writeFile(data / "stats.json", R"({"battery": {}, "gestures": {"2026-12-15": {"back.left": 41}}})");
    row.kind.make(data / "settings.json");
    row.kind.make(data / "stats.json");
    const auto before = folderState(data);
    ASSERT_TRUE(before.contains("settings.json") && before.contains("stats.json"));

    AppProcess app(world, arguments, row.sandbox, {}, executable);
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();
    // The mice seen (a save of the known mice), then a change from the menu.
    ASSERT_TRUE(gestureButtonDiverted(app)) << app.errorOutput();
    EXPECT_EQ(simctl(app, {"chooseMenuItem", "title=Gestures on"}).exitCode, 0);
    // Gestures off: the button is given back once the change went through.
    ASSERT_TRUE(AppProcess::until([&] {
        return simctl(app, {"hidMouse", "device=bolt", "index=1"}).output.find(R"("cid":"0x00C3","diverted":false)") !=
               std::string::npos;
    })) << app.errorOutput();
    EXPECT_EQ(app.terminate(), 0) << app.errorOutput();

    const auto after = folderState(data);
    EXPECT_EQ(after.at("settings.json"), before.at("settings.json"));
    EXPECT_EQ(after.at("stats.json"), before.at("stats.json"));
    for (const auto& [entry, state] : after) {
        EXPECT_NE(entry, "settings.json.bak");
        EXPECT_NE(entry, "stats.json.corrupt");
        EXPECT_FALSE(entry.starts_with("backups/")) << entry;
    }
    if (row.kind.name == modeZero.name) {
        fs::permissions(data / "settings.json", fs::perms::owner_read);
        EXPECT_EQ(readFile(data / "settings.json"), settingsText(1600));
    }

    // Said once for each file: which one, and why.
    const std::string errors = app.errorOutput();
    for (const auto& file : {data / "settings.json", data / "stats.json"}) {
        EXPECT_EQ(count(errors, file.string() + ": " + row.kind.reason), 1u) << errors;
    }
    EXPECT_TRUE(app.loggedPrefix("settings: LOAD FAILED open " + (data / "settings.json").string()) ||
                app.loggedPrefix("settings: LOAD FAILED read " + (data / "settings.json").string()));
    EXPECT_TRUE(app.loggedPrefix("stats: LOAD FAILED open " + (data / "stats.json").string()) ||
                app.loggedPrefix("stats: LOAD FAILED read " + (data / "stats.json").string()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableDataFiles,
                         ::testing::Values(UnreadableCase{readFails, true}, UnreadableCase{readFails, false},
                                           UnreadableCase{modeZero, true}),
                         [](const auto& info) {
                             return std::string(info.param.kind.name) + (info.param.sandbox ? "Sandbox" : "Normal");
                         });

}  // namespace
}  // namespace kestrilo::testing
