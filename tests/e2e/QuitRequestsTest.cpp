// The requests to quit that come as signals: a hang-up (the terminal the
// program was started from closed) and a service manager's terminate request
// followed at once by its hang-up both end the program through its orderly
// shutdown, with every diverted button given back and every gesture counted.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/QuitOutcome.h"
#include "tests/e2e/Simctl.h"

namespace kestrilo::testing {
namespace {

struct QuitRequest {
    const char* name;
    std::vector<int> signals;  // sent at once, one after the other
};
void PrintTo(const QuitRequest& row, std::ostream* out) { *out << row.name; }

class QuitRequests : public ::testing::TestWithParam<QuitRequest> {};

TEST_P(QuitRequests, EndInTheOrderlyShutdown) {
    AppWorld world;
    AppProcess app(world, {"--background"}, true);
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();
    ASSERT_TRUE(gestureButtonDiverted(app)) << app.errorOutput();
    ASSERT_TRUE(gestureOfTheVirtualMouse(app, 60));
    ASSERT_EQ(simctl(app, {"idle"}).exitCode, 0);
    ASSERT_FALSE(std::filesystem::exists(app.dataFolder() / "stats.json")) << "saved already: the test shows nothing";

    for (const int signal : GetParam().signals) ASSERT_EQ(::kill(app.pid(), signal), 0);
    EXPECT_EQ(app.waitForExit(), 0) << app.errorOutput();
    EXPECT_FALSE(app.loggedPrefix("quit: FORCED END"));
    EXPECT_FALSE(controlsDiverted(app).empty());
    EXPECT_EQ(controlsLeftDiverted(app), std::set<std::string>{}) << "every diverted button given back";
    EXPECT_EQ(gesturesCounted(app.dataFolder()), 1) << "the gesture in stats.json";
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitRequests,
                         ::testing::Values(QuitRequest{"HangUp", {SIGHUP}},
                                           QuitRequest{"TerminateThenHangUp", {SIGTERM, SIGHUP}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo::testing
