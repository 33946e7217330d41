// Both programs started on a data folder whose settings file is odd: each
// comes up promptly (a hang fails the test by its time-out), says LOAD FAILED
// for what is not settings, and `kestrilo` ends on SIGTERM as usual.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/store/SettingsStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;
using testing::writeFile;

std::string settingsText(std::int64_t dpi) {
    AppSettings settings = SettingsStore::normalize(AppSettings());
    settings.dpi = dpi;
    auto text = SettingsStore::encoder().encode(settings);
    return text ? *text : "";
}

struct OddFile {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& root)> make;
    bool loads;
};
void PrintTo(const OddFile& row, std::ostream* out) { *out << row.name; }

constexpr std::string_view controlSocketLine = "kestrilo: control socket ";

// Sends one command over the control socket and reads its answer line.
bool askOnce(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "{\"id\":1,\"command\":\"commands\"}\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char c = 0;
            while (::read(fd, &c, 1) == 1) {
                if (c == '\n') {
                    answered = true;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return answered;
}

class OddSettingsFileProgramTest : public ::testing::TestWithParam<OddFile> {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path dir = root / "data";

    void SetUp() override {
        std::filesystem::create_directories(dir);
        GetParam().make(dir / "settings.json", root.path());
    }
    testing::EnvironmentChanges environment() const {
        return {{"KESTRILO_DATA", dir.string()}, {"KESTRILO_DIAG", "1"}, {"XDG_CONFIG_HOME", (root / "config").string()}};
    }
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
    EXPECT_EQ(result.exitCode, folder ? 1 : 0) << result.output;
    expectLoadLine();
}

TEST_P(OddSettingsFileProgramTest, KestriloStartsAndEndsOnTerm) {
    const char* source = std::getenv("KESTRILO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    testing::ChildProcess program(KESTRILO_PROGRAM,
                                  {"--scenario", (std::filesystem::path(source) / "resources/sim/devices.json").string()},
                                  environment(), testing::ChildStreams::outputAndErrors);
    // The control socket opens before the main loop runs; start-up, and with
    // it the settings load, is the loop's first work, so an answer over the
    // socket means the load is behind us.
    std::optional<std::string> socketPath;
    while (auto line = program.readLine()) {
        if (line->starts_with(controlSocketLine)) {
            socketPath = line->substr(controlSocketLine.size());
            break;
        }
    }
    ASSERT_TRUE(socketPath) << "kestrilo ended before it was up";
    ASSERT_TRUE(askOnce(*socketPath)) << "no answer on the control socket";
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait().exitCode, 0);
    expectLoadLine();
}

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
