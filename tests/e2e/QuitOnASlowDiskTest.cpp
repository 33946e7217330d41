// A quit request that comes while the main thread waits on a slow disk:
// nothing the program holds is lost. A wait of a few seconds (a save on a
// disk busy with other work) still gets the orderly shutdown; a main thread
// held past the grace gets a forced end, which gives the diverted buttons
// back, writes the statistics without waiting for a save of them that is
// stuck, and saves again the settings change whose save was held, before it
// ends the process.
//
// strace holds the main thread alone in the first flush to disk of the save
// that a change from the menu makes, or of the minute's statistics save, as
// a loaded disk would.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/Parser.h"
#include "core/store/FileSystem.h"
#include "core/store/SettingsStore.h"
#include "tests/e2e/AppProcess.h"
#include "tests/e2e/QuitOutcome.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const strace = "/usr/bin/strace";

enum class HeldSave { settings, statistics };

struct SlowDiskCase {
    const char* name;
    std::chrono::seconds held;  // how long the flush waits
    HeldSave save;              // the one held
    int exitCode;
    bool forced;  // ended without its shutdown
};
void PrintTo(const SlowDiskCase& row, std::ostream* out) { *out << row.name; }

// A temporary beside the file `name` (or, for settings.json, beside its
// previous copy): its save has begun and not yet been renamed into place.
bool saveUnderway(const fs::path& data, const std::string& name) {
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(data, code))
        if (entry.path().filename().string().starts_with("." + name + ".")) return true;
    return false;
}

// "enabled" of a settings file, read as JSON.
std::optional<bool> enabledIn(const fs::path& file) {
    auto text = FileSystem::readFile(file);
    if (!text) return std::nullopt;
    auto tree = json::parse(*text);
    const json::Value* enabled = tree ? tree->find("enabled") : nullptr;
    return enabled ? enabled->asBool() : std::nullopt;
}

class QuitOnASlowDisk : public ::testing::TestWithParam<SlowDiskCase> {};

TEST_P(QuitOnASlowDisk, LosesNothingTheProgramHeld) {
    const auto& row = GetParam();
    if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
    AppWorld world;
    // LeakSanitizer stops the world at exit through ptrace, which the tracer
    // holds on the main thread: it would report what it could not scan.
    std::string sanitizer = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    sanitizer += std::string(sanitizer.empty() ? "" : ":") + "detect_leaks=0";
    AppProcess app(world, {"--background"}, true, {{"ASAN_OPTIONS", sanitizer}});
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();
    ASSERT_TRUE(gestureButtonDiverted(app)) << app.errorOutput();
    ASSERT_TRUE(gestureOfTheVirtualMouse(app, 60));
    // Every event has ended its road once the desktop says so.
    ASSERT_EQ(simctl(app, {"idle"}).exitCode, 0);
    ASSERT_FALSE(fs::exists(app.dataFolder() / "stats.json")) << "saved already: the test shows nothing";
    const auto settingsBefore = FileSystem::readFile(app.dataFolder() / "settings.json");
    ASSERT_TRUE(settingsBefore);
    ASSERT_EQ(enabledIn(app.dataFolder() / "settings.json"), true);

    // The main thread alone: the other threads go on as on a loaded disk.
    const auto held = std::chrono::duration_cast<std::chrono::microseconds>(row.held).count();
    ChildProcess tracer(strace,
                        {"-p", std::to_string(app.pid()), "-o", "/dev/null", "-e", "trace=fsync,fdatasync", "-e",
                         "inject=fsync,fdatasync:delay_enter=" + std::to_string(held) + ":when=1"},
                        {}, ChildStreams::outputAndErrors);
    // Should the test fail on the way, strace lets go of the program first,
    // so that neither waits for the other.
    struct LetGo {
        ChildProcess& tracer;
        ~LetGo() { (void)tracer.signal(SIGTERM); }
    } letGo{tracer};
    const bool attached = tracer.readUntil("attached");
    if (!attached) {
        (void)app.terminate();
        GTEST_SKIP() << "strace cannot trace here";
    }

    std::optional<ChildProcess> change;
    if (row.save == HeldSave::settings) {
        // Gestures off, whose save comes before the buttons are given back.
        change.emplace(std::string(KESTRILO_SIMCTL),
                       std::vector<std::string>{"--socket", (app.dataFolder() / "sim-control.sock").string(),
                                                "chooseMenuItem", "title=Gestures on"},
                       EnvironmentChanges{}, ChildStreams::outputAndErrors);
        ASSERT_TRUE(AppProcess::until([&] { return saveUnderway(app.dataFolder(), "settings.json"); }))
            << app.errorOutput();
    } else {
        // The minute's save, a minute after the start.
        ASSERT_TRUE(AppProcess::until([&] { return saveUnderway(app.dataFolder(), "stats.json"); }, 60s))
            << app.errorOutput();
    }
    ASSERT_TRUE(::kill(app.pid(), SIGTERM) == 0);
    if (row.forced) {
        // The forced end has done its work, the grace and its own limit
        // after the request, while the flush is still held.
        EXPECT_TRUE(AppProcess::until([&] {
            return app.logged("quit: FORCED END, the shutdown did not begin in time; the statistics were saved first") &&
                   app.logged("quit: FORCED END, the diverted buttons were given back first") &&
                   (row.save != HeldSave::settings ||
                    app.logged("quit: FORCED END, the settings change that was being saved was saved again first"));
        })) << app.errorOutput();
        // A thread held in the kernel ends only once its flush returns, as
        // one waiting on a slow disk does: the disk comes back.
        (void)tracer.signal(SIGTERM);
    }
    EXPECT_EQ(app.waitForExit(), row.exitCode) << app.errorOutput();
    if (change) (void)change->wait();
    (void)tracer.wait();

    EXPECT_EQ(gesturesCounted(app.dataFolder()), 1) << "the gesture in stats.json";
    EXPECT_EQ(app.loggedPrefix("quit: FORCED END"), row.forced);
    EXPECT_FALSE(controlsDiverted(app).empty());
    EXPECT_EQ(controlsLeftDiverted(app), std::set<std::string>{}) << "every diverted button given back";
    if (row.save == HeldSave::settings) {
        // The change, and the file it replaced as the previous copy.
        EXPECT_EQ(enabledIn(app.dataFolder() / "settings.json"), false);
        EXPECT_EQ(enabledIn(app.dataFolder() / "settings.json.bak"), true);
        EXPECT_EQ(SettingsStore::load(app.dataFolder()).enabled, false);
    } else {
        EXPECT_EQ(FileSystem::readFile(app.dataFolder() / "settings.json"), settingsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitOnASlowDisk,
    ::testing::Values(SlowDiskCase{"AFewSeconds", 4s, HeldSave::settings, 0, false},
                      SlowDiskCase{"PastTheGrace", 30s, HeldSave::settings, 128 + SIGTERM, true},
                      SlowDiskCase{"TheStatisticsSavePastTheGrace", 30s, HeldSave::statistics, 128 + SIGTERM, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo::testing
