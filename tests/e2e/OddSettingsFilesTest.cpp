// Both programs started on a data folder whose settings file is odd: each
// comes up promptly (a hang fails the test by its time-out), says LOAD FAILED
// for what is not settings, and `kestrilo` ends on SIGTERM as usual.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "core/store/SettingsStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/SettingsText.h"

namespace kestrilo {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;
using testing::writeFile;

using testing::settingsText;

// One row of the suite: `make` puts the odd entry at `file`, and `loads` says whether the program
// is expected to accept it as settings. `root` is passed as well so that a row can place something
// outside the data folder, as the link's target is.
struct OddFile {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& root)> make;
    bool loads;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const OddFile& row, std::ostream* out) { *out << row.name; }

class OddSettingsFileProgramTest : public ::testing::TestWithParam<OddFile> {
protected:
    // Declared before `dir`, whose initialiser reads it; members are initialised in the order of
    // declaration.
    testing::TemporaryFolder root;
    std::filesystem::path dir = root / "data";

    // The data folder exists before `make` runs, but settings.json does not. An ASSERT inside
    // `make` leaves only the lambda, yet its fatal failure still keeps the test body from running.
    void SetUp() override {
        std::filesystem::create_directories(dir);
        GetParam().make(dir / "settings.json", root.path());
    }
    testing::EnvironmentChanges environment() const {
        return {{"KESTRILO_DATA", dir.string()}, {"KESTRILO_DIAG", "1"}, {"XDG_CONFIG_HOME", (root / "config").string()}};
    }
    // Reads the log the program left in the data folder, so call it only after the program has
    // ended.
    void expectLoadLine() const {
        auto lines = testing::diagMessages(dir);
        if (GetParam().loads) {
            EXPECT_THAT(lines, Not(Contains(StartsWith("settings: LOAD FAILED "))));
        } else {
            EXPECT_THAT(lines, Contains(StartsWith("settings: LOAD FAILED ")));
        }
    }
};

TEST_P(OddSettingsFileProgramTest, TheSettingsToolFinishes) {
    auto result = testing::runChild(KESTRILO_SETTINGS_TOOL, {}, environment());
    std::error_code code;
    // Only a folder cannot be replaced by the settings it saves.
    const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(dir / "settings.json", code));
    // A failed load alone does not change the exit code: the pipe, the device link and the empty
    // and truncated files all expect 0.
    EXPECT_EQ(result.exitCode, folder ? 1 : 0) << result.output;
    expectLoadLine();
}

// Blocks until `name` exists in `folder`, woken by inotify rather than by polling.
bool waitForEntry(const std::filesystem::path& folder, const std::string& name) {
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    // The watch is set before the look at the folder. An entry made before the watch is seen by
    // `exists`, a later one by an event; the other way round, one made in between would be missed
    // and the read would block.
    bool found = ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0 &&
                 std::filesystem::exists(std::filesystem::symlink_status(folder / name));
    // The events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    while (!found) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (char* at = buffer; at < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len && name == event->name) found = true;
            // Events vary in size: `len` counts the name with its padding of zero bytes, which the
            // comparison above stops at.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    return found;
}

// One request on the control socket, answered once the program's main loop
// runs, which is after start-up loaded the settings.
std::optional<std::string> ask(const std::filesystem::path& socketPath, const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed last byte still ends the
    // string.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::optional<std::string> answer;
    // The name appears at bind, a moment before the program listens on it.
    int connected = -1;
    for (int attempt = 0; attempt < 1000000; ++attempt) {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Only a refusal is worth another try; success or any other error ends the loop.
        if (connected == 0 || errno != ECONNREFUSED) break;
        ::sched_yield();
    }
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that would
    // kill the test program.
    if (connected == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while (got.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, n);
        // Only a whole line counts: if the connection ends before the newline, the result stays
        // empty.
        if (got.find('\n') != std::string::npos) answer = got.substr(0, got.find('\n'));
    }
    ::close(fd);
    return answer;
}

TEST_P(OddSettingsFileProgramTest, KestriloStartsAndEndsOnTerm) {
    const char* source = std::getenv("KESTRILO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    testing::ChildProcess program(KESTRILO_PROGRAM,
                                  {"--scenario", (std::filesystem::path(source) / "resources/sim/devices.json").string()},
                                  environment(), testing::ChildStreams::outputAndErrors);
    // Whatever fails below, the program does not outlive the test.
    struct Ender {
        testing::ChildProcess& program;
        bool ended = false;
        ~Ender() {
            if (!ended) program.signal(SIGKILL);
        }
    } ender{program};
    ASSERT_TRUE(waitForEntry(dir, "sim-control.sock"));
    auto pong = ask(dir / "sim-control.sock", "{\"command\":\"ping\"}\n");
    ASSERT_TRUE(pong) << "no answer from the running program";
    // Set only once the program has answered; a failed ASSERT before this returns early and leaves
    // the kill to `ender`.
    ender.ended = true;
    EXPECT_NE(pong->find("\"pong\":true"), std::string::npos) << *pong;
    ASSERT_TRUE(program.signal(SIGTERM));
    // Waiting first also means the log is complete when it is checked.
    EXPECT_EQ(program.wait().exitCode, 0);
    expectLoadLine();
}

// Opening a pipe without a writer can block and /dev/zero never ends, so those rows would show a
// hang. The names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OddSettingsFileProgramTest,
    ::testing::Values(
        OddFile{"namedPipe", [](const auto& f, const auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
        OddFile{"folder", [](const auto& f, const auto&) { std::filesystem::create_directories(f / "inner"); }, false},
        OddFile{"endlessDevice", [](const auto& f, const auto&) { std::filesystem::create_symlink("/dev/zero", f); },
                false},
        OddFile{"empty", [](const auto& f, const auto&) { writeFile(f, ""); }, false},
        OddFile{"truncated",
                [](const auto& f, const auto&) {
                    std::string whole = settingsText(1600);
                    writeFile(f, whole.substr(0, whole.size() / 2));
                },
                false},
        OddFile{"linkToSettings",
                [](const auto& f, const auto& r) {
                    writeFile(r / "real.json", settingsText(1600));
                    std::filesystem::create_symlink(r / "real.json", f);
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo
