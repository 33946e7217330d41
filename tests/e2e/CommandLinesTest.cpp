// Every program's command line, read one way: the built programs and the
// tools run as a user runs them, each stream and the exit status looked at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/OptionParser.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A command line and what it comes to: the status, and a text that the
// stream it is said on must hold (the other one stays empty, but for a
// program that fails at its work after its start-up lines).
struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string errors;  // held by standard error; the output is then empty
};

struct Program {
    const char* name;  // in messages and --version
    std::string path;
    // What its own options make of a missing value, a value after "=" and
    // "--" (nothing where it has no option that takes a value).
    std::optional<Row> missingValue;
    std::optional<Row> valueAfterEquals;
    std::optional<Row> afterDashes;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class CommandLines : public ::testing::TestWithParam<Program> {
protected:
    TemporaryFolder root;

    // A world of its own: nothing of the caller's desktop or data folder.
    SeparateStreams run(const std::vector<std::string>& arguments,
                        const std::optional<std::string>& outputTo = std::nullopt) {
        std::filesystem::create_directories(root / "home");
        EnvironmentChanges changes = {
            {"HOME", (root / "home").string()},         {"XDG_RUNTIME_DIR", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "share").string()}, {"KESTRILO_DATA", (root / "data").string()},
            {"KESTRILO_DESKTOP", "sim"},                 {"KESTRILO_HID", "sim"},
            {"DISPLAY", std::nullopt},                   {"WAYLAND_DISPLAY", std::nullopt},
            {"KESTRILO_SIM_SOCKET", std::nullopt},       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        };
        return runChildApart(GetParam().path, arguments, changes, root.path().string(), outputTo);
    }
};

TEST_P(CommandLines, HelpVersionMistakesValuesAndDashesAsEveryProgramHasThem) {
    const auto& program = GetParam();
    const std::string usage = std::string("usage: ") + program.name + " ";
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const auto result = run({help});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_THAT(result.output, StartsWith(usage));
        EXPECT_EQ(result.errors, "");
    }
    {
        SCOPED_TRACE("--version");
        const auto result = run({"--version"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, std::string(program.name) + " " + std::string(OptionParser::version()) + "\n");
        EXPECT_EQ(result.errors, "");
    }
    // An answer that cannot be written is no success.
    for (const char* asked : {"--help", "--version"}) {
        SCOPED_TRACE(std::string(asked) + " >/dev/full");
        const auto result = run({asked}, "/dev/full");
        EXPECT_NE(result.exitCode, 0);
        EXPECT_THAT(result.errors, HasSubstr(std::strerror(ENOSPC)));
    }
    {
        SCOPED_TRACE("an unknown option");
        const auto result = run({"--bogus"});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_THAT(result.errors, HasSubstr("--bogus"));
        EXPECT_THAT(result.errors, HasSubstr(usage));
    }
    // Asking for help or asking wrongly makes no data folder.
    EXPECT_FALSE(std::filesystem::exists(root / "data"));
    for (const auto& [what, row] : {std::pair{"a missing value", program.missingValue},
                                    std::pair{"--opt=value", program.valueAfterEquals},
                                    std::pair{"--", program.afterDashes}}) {
        if (!row) continue;
        SCOPED_TRACE(what);
        const auto result = run(row->arguments);
        EXPECT_EQ(result.exitCode, row->status);
        EXPECT_EQ(result.output, "");
        EXPECT_THAT(result.errors, HasSubstr(row->errors));
        // A wrong command line comes with the usage; a failed work with its reason alone.
        if (row->status == 2)
            EXPECT_THAT(result.errors, HasSubstr(usage));
        else
            EXPECT_THAT(result.errors, ::testing::Not(HasSubstr(usage)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLines,
    ::testing::Values(
        // --help after "--" is an address to ignore, and the scenario named after "=" is read.
        Program{"Kestrilo", KESTRILO_APP,
                Row{{"--scenario"}, 2, "Kestrilo: option --scenario needs a value (FILE)"},
                Row{{"--scenario=/no/such/devices.json"}, 1, "Kestrilo: /no/such/devices.json: "},
                Row{{"--scenario=/no/such/devices.json", "--", "--help"}, 1, "Kestrilo: /no/such/devices.json: "}},
        Program{"kestrilo-settings", KESTRILO_SETTINGS_TOOL,
                Row{{"--import"}, 2, "kestrilo-settings: option --import needs a value (FILE)"},
                Row{{"--import=/no/such.json"}, 1, "kestrilo-settings: cannot open /no/such.json"},
                Row{{"--combo", "--", "--help"}, 1, "kestrilo-settings: \"--help\" is not a key combination"}},
        Program{"kestrilo-simctl", KESTRILO_SIMCTL,
                Row{{"--socket"}, 2, "kestrilo-simctl: option --socket needs a value (PATH)"},
                Row{{"--socket=/no/such.sock", "menus"}, 1, "kestrilo-simctl: cannot connect to /no/such.sock: "},
                Row{{"--socket=/no/such.sock", "--", "--help"}, 1, "kestrilo-simctl: cannot connect to /no/such.sock: "}},
        Program{"kestrilo-logo", KESTRILO_LOGO, std::nullopt, std::nullopt,
                Row{{"--", "--help", "0"}, 2, "kestrilo-logo: PIXELS must be 1 to 4096, not 0"}},
        Program{"kestrilo-release-signer", KESTRILO_RELEASE_SIGNER,
                Row{{"--key", "--app", "Kestrilo.app"}, 2, "kestrilo-release-signer: option --key needs a value"},
                Row{{"--key=/no/such.pem", "--app=/x/Kestrilo.app", "--out=/x/out"}, 1,
                    "kestrilo-release-signer: cannot read a P-256 private key from /no/such.pem"},
                Row{{"--key", "k.pem", "--", "--app"}, 2, "kestrilo-release-signer: unexpected argument --app"}},
        Program{"kestrilo-account-service", KESTRILO_ACCOUNT_SERVICE,
                Row{{"--data"}, 2, "kestrilo-account-service: option --data needs a value (DIR)"},
                Row{{"--data=/proc/no-such-folder"}, 1, "kestrilo-account-service: cannot create /proc/no-such-folder"},
                Row{{"--data", "/proc/no-such-folder", "--", "--port"}, 2,
                    "kestrilo-account-service: unexpected argument --port"}},
        // Python's own parser, as Python's tools have it.
        Program{"draw-photos.py", KESTRILO_SOURCE_DIR "/tools/photos/draw-photos.py", std::nullopt, std::nullopt,
                Row{{"--", "/no/such/folder"}, 1, "draw-photos.py: cannot write /no/such/folder/"}}),
    [](const auto& info) {
        std::string name;
        for (char c : std::string(info.param.name))
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

}  // namespace
}  // namespace kestrilo::testing
