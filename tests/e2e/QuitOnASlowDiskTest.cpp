// A quit request that comes while the main thread waits on a slow disk: the
// gestures counted since the last save reach stats.json. A wait of a few
// seconds (a save on a disk busy with other work) still gets the orderly
// shutdown; a main thread held past the grace gets a forced end, which saves
// the statistics before it ends the process.
//
// strace holds the main thread alone in the first flush to disk of the save
// that a change from the menu makes, as a loaded disk would.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/stats/StatsStore.h"
#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const strace = "/usr/bin/strace";

struct SlowDiskCase {
    const char* name;
    std::chrono::seconds held;  // how long the flush waits
    int exitCode;
    bool forced;  // ended without its shutdown
};
void PrintTo(const SlowDiskCase& row, std::ostream* out) { *out << row.name; }

// A temporary beside settings.json (of the file or of its previous copy):
// the save has begun and not yet been renamed into place.
bool settingsSaveUnderway(const fs::path& data) {
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(data, code))
        if (entry.path().filename().string().starts_with(".settings.json")) return true;
    return false;
}

class QuitOnASlowDisk : public ::testing::TestWithParam<SlowDiskCase> {};

TEST_P(QuitOnASlowDisk, KeepsTheGesturesCountedSinceTheLastSave) {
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

    ChildProcess change(KESTRILO_SIMCTL,
                        {"--socket", (app.dataFolder() / "sim-control.sock").string(), "chooseMenuItem", "title=Gestures on"},
                        {}, ChildStreams::outputAndErrors);
    ASSERT_TRUE(AppProcess::until([&] { return settingsSaveUnderway(app.dataFolder()); })) << app.errorOutput();
    ASSERT_TRUE(::kill(app.pid(), SIGTERM) == 0);
    EXPECT_EQ(app.waitForExit(), row.exitCode) << app.errorOutput();
    (void)change.wait();
    (void)tracer.wait();

    EXPECT_EQ(gesturesCounted(app.dataFolder()), 1) << "the gesture in stats.json";
    EXPECT_EQ(app.loggedPrefix("quit: FORCED END"), row.forced);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitOnASlowDisk,
                         ::testing::Values(SlowDiskCase{"AFewSeconds", 4s, 0, false},
                                           SlowDiskCase{"PastTheGrace", 14s, 128 + SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo::testing
