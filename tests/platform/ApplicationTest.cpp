/*
 * Runs an application on a simulated menu bar and a run loop with a manual clock, and checks the
 * order in which its delegate hears of start, opened addresses, reopening and shutdown. A
 * recording delegate appends one line per noted call to a list, which each test compares as a
 * whole once run() has returned, so a missing, repeated or misplaced call fails.
 */
#include "platform/Application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/ManualClock.h"
#include "platform/sim/SimMenuBar.h"

namespace kestrilo::testing {
namespace {

// Records the calls; optionally quits from inside start-up.
class Recorder final : public platform::ApplicationDelegate {
public:
    explicit Recorder(platform::Application& app) : app_(app) {}
    void applicationDidFinishLaunching() override {
        // Noted before the quit below, so "launched" precedes "terminate" even if the shutdown
        // call came at once.
        calls.push_back("launched");
        if (quitAtLaunch) app_.terminate();
    }
    void applicationWillTerminate() override { calls.push_back("terminate"); }
    bool applicationShouldHandleReopen(bool) override {
        calls.push_back("reopen");
        return true;
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    void applicationOpen(const std::vector<std::string>& urls) override {
        // One entry per call, not per address: two addresses in one call give "open a b", in two
        // calls "open a" and "open b".
        std::string line = "open";
        for (const auto& u : urls) line += " " + u;
        calls.push_back(line);
    }
    std::vector<std::string> calls;
    bool quitAtLaunch = false;

private:
    platform::Application& app_;
};

TEST(Application, StartAddressesComeFirstThenLaunchAndOneTerminate) {
    auto loop = platform::RunLoop::create("main", std::make_shared<platform::ManualClock>());
    platform::SimMenuBar bar;
    platform::Application app(loop, bar);
    auto delegate = std::make_shared<Recorder>(app);
    delegate->quitAtLaunch = true;
    app.setDelegate(delegate);
    app.openAtStart({"kestrilo://open", "kestrilo://signed-in"});
    bool willTerminate = false;
    // Only that this callback ran is checked, not whether it comes before or after the delegate's
    // "terminate".
    app.setWillTerminate([&] { willTerminate = true; });
    app.terminate();  // asked twice: one shutdown
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(willTerminate);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"open kestrilo://open kestrilo://signed-in", "launched", "terminate"}));
    EXPECT_TRUE(loop->isFinished());
}

TEST(Application, QuitFromTheMenuAndReopenReachTheDelegate) {
    auto loop = platform::RunLoop::create("main", std::make_shared<platform::ManualClock>());
    platform::SimMenuBar bar;
    platform::Application app(loop, bar);
    auto delegate = std::make_shared<Recorder>(app);
    app.setDelegate(delegate);
    auto menu = std::make_shared<platform::Menu>();
    menu->add(platform::MenuItem::make("Quit", "terminate:", "q"));
    // Queued before run(), which returns only after the quit chosen in here; the expected list has
    // this work follow "launched".
    loop->perform([&] {
        app.reopen();
        app.open({"x:y"});
        // The click's own work of this turn still runs before the shutdown.
        EXPECT_EQ(bar.choose(menu, "Quit"), "application");
        loop->perform([&] { delegate->calls.push_back("after the click"); });
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"launched", "reopen", "open x:y", "after the click", "terminate"}));
}

}  // namespace
}  // namespace kestrilo::testing
