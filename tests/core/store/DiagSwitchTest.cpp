// The diagnostic log's switch, which is read once per process: each value is
// tried in a child process of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <set>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::ElementsAre;
using testing::diagMessages;
using testing::runChild;

const std::string kProbe = KESTRILO_DIAG_PROBE;

struct SwitchCase {
    const char* name;
    std::optional<std::string> value;  // nothing: the variable is not set
    bool on;
};
// Failures name the row, not its bytes.
void PrintTo(const SwitchCase& row, std::ostream* out) { *out << row.name; }

class DiagSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(DiagSwitchTest, OnlyExactlyOneTurnsTheLogOnAndLaterChangesDoNothing) {
    testing::TemporaryFolder data;
    auto result = runChild(kProbe, {"switch"}, {{"KESTRILO_DIAG", GetParam().value}, {"KESTRILO_DATA", data.path().string()}});
    ASSERT_EQ(result.exitCode, 0);
    if (GetParam().on) {
        // The probe switches the variable off between its two lines.
        EXPECT_EQ(result.output, "enabled=1 composed=2\n");
        EXPECT_THAT(diagMessages(data.path()), ElementsAre("probe: first", "probe: second"));
    } else {
        // The probe switches the variable to "1" between its two lines; no
        // message is composed and nothing is written.
        EXPECT_EQ(result.output, "enabled=0 composed=0\n");
        EXPECT_FALSE(std::filesystem::exists(data / "diag.log"));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, DiagSwitchTest,
                         ::testing::Values(SwitchCase{"one", "1", true},
                                           SwitchCase{"unset", std::nullopt, false},
                                           SwitchCase{"empty", "", false},
                                           SwitchCase{"zero", "0", false},
                                           SwitchCase{"word", "true", false},
                                           SwitchCase{"blankBefore", " 1", false},
                                           SwitchCase{"blankAfter", "1 ", false},
                                           SwitchCase{"leadingZero", "01", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiagProcessesTest, TwoProcessesAppendingToOneLogKeepEveryLineWhole) {
    testing::TemporaryFolder data;
    constexpr int kLines = 300;
    testing::EnvironmentChanges environment{{"KESTRILO_DIAG", "1"}, {"KESTRILO_DATA", data.path().string()}};
    testing::ChildProcess first(kProbe, {"lines", std::to_string(kLines), "first"}, environment);
    testing::ChildProcess second(kProbe, {"lines", std::to_string(kLines), "second"}, environment);
    ASSERT_EQ(first.wait().exitCode, 0);
    ASSERT_EQ(second.wait().exitCode, 0);

    std::set<std::string> expected, seen;
    for (int i = 0; i < kLines; ++i) {
        expected.insert("probe: first " + std::to_string(i));
        expected.insert("probe: second " + std::to_string(i));
    }
    auto messages = diagMessages(data.path());
    EXPECT_EQ(messages.size(), 2u * kLines);
    seen.insert(messages.begin(), messages.end());
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kestrilo
