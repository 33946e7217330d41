// The running program's menus driven from outside with kestrilo-simctl, as a
// user would click them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {
namespace {

// How often the program was brought forward, as its menus report it.
int activations(const AppProcess& app) {
    const auto output = simctl(app, {"menus"}).output;
    const std::string key = R"("activations":)";
    const auto at = output.find(key);
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + key.size());
}

TEST(StatusMenuFromOutside, QuitFromTheStatusMenuGivesEveryDivertedButtonBack) {
    AppWorld world;
    AppProcess app(world, {"--background"}, true);
    ASSERT_TRUE(app.awaitStarted());
    ASSERT_TRUE(gestureButtonDiverted(app));
    auto opened = simctl(app, {"openStatusMenu"});
    EXPECT_EQ(opened.exitCode, 0);
    EXPECT_NE(opened.output.find(R"("checked":true,"enabled":true,"key":"","title":"Gestures on")"), std::string::npos)
        << opened.output;
    auto menus = simctl(app, {"menus"});
    EXPECT_NE(menus.output.find(R"("activationPolicy":"accessory")"), std::string::npos) << menus.output;

    auto quit = simctl(app, {"chooseMenuItem", "title=Quit"});
    EXPECT_EQ(quit.exitCode, 0);
    EXPECT_NE(quit.output.find(R"("route":"application")"), std::string::npos) << quit.output;
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_TRUE(app.logged("mouse: c548-1: restore control 00C3 on quit"));
    EXPECT_TRUE(app.logged("mouse: c548-1: restore control 00C4 on quit"));
}

TEST(StatusMenuFromOutside, ASecondLaunchBringsTheFirstForward) {
    AppWorld world;
    AppProcess first(world, {"--background"});
    ASSERT_TRUE(first.awaitStarted());
    EXPECT_EQ(activations(first), 0);
    AppProcess second(world, {"kestrilo://open"});
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(AppProcess::until([&] { return activations(first) > 0; }));
    const int forward = activations(first);
    // The preview asks for the alert only and brings nothing forward.
    AppProcess third(world, {"--preview-battery-alert"});
    EXPECT_EQ(third.waitForExit(), 0);
    EXPECT_TRUE(first.awaitLogged("start: com.mavendel.kestrilo.preview-battery-alert received"));
    EXPECT_EQ(activations(first), forward);
    EXPECT_EQ(first.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing

namespace kestrilo::testing {
namespace {

// An option it does not know ends it before it starts (CommandLinesTest);
// an operand that is no address it can read is reported and ignored.
TEST(CommandLineOfTheProgram, AnOperandThatIsNoAddressIsReportedAndIgnored) {
    AppWorld world;
    AppProcess app(world, {"stray", "kestrilo://bad host", "--background", "kestrilo://open"}, true);
    ASSERT_TRUE(app.awaitStarted());
    EXPECT_TRUE(app.logged(R"(start: ignoring the argument "stray")"));
    EXPECT_TRUE(app.logged(R"(start: ignoring the argument "kestrilo://bad host")"));
    EXPECT_FALSE(app.loggedPrefix("start: REFUSED"));
    EXPECT_EQ(app.exitStatus(), std::nullopt);
    // The good address came in before start-up ended and brought the program forward.
    EXPECT_GT(activations(app), 0);
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
