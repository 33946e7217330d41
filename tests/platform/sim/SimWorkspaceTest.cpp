/*
 * Drives a simulated workspace through launches, activations, terminations, a wake, open requests
 * and icon lookups. Changes to the workspace take effect at once, while their notifications wait
 * on a run loop that the test turns itself, so a test can look at the state between the two.
 * Observers append labelled lines to one shared list, which makes the order across different
 * events comparable. Opening an application answers through a completion instead, and the test
 * blocks until both completions have come.
 */
#include "platform/sim/SimWorkspace.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <vector>

#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {
namespace {

RunningApplication app(std::int32_t pid, std::string name, std::string bundle) {
    return RunningApplication{pid, "/Applications/" + name + ".app/Contents/MacOS/" + name, name, bundle};
}

class SimWorkspaceTest : public ::testing::Test {
protected:
    SimWorkspace workspace;
    std::shared_ptr<RunLoop> main = RunLoop::create("main");
    std::vector<std::string> seen;  // on `main` only

    // Subscribes to one event and writes "label name" for each notification, or "label -" when it
    // carries no application, as for a wake. The name is dereferenced without a check, so
    // applications launched here need a localizedName; app() sets one. The caller keeps the
    // subscription and can cancel it.
    Subscription record(Workspace::Event event, std::string label) {
        return workspace.observe(event, main, [this, label](const Workspace::Notification& n) {
            EXPECT_TRUE(main->isCurrent());
            seen.push_back(label + " " + (n.application ? *n.application->localizedName : std::string("-")));
        });
    }
};

TEST_F(SimWorkspaceTest, LaunchActivateAndTerminateNotifyObserversOnTheirLoop) {
    auto launched = record(Workspace::Event::didLaunchApplication, "launch");
    auto activated = record(Workspace::Event::didActivateApplication, "activate");
    auto terminated = record(Workspace::Event::didTerminateApplication, "terminate");
    auto woke = record(Workspace::Event::didWake, "wake");

    EXPECT_FALSE(workspace.frontmostApplication().has_value());
    workspace.launch(app(10, "Finder", "com.apple.finder"));
    workspace.launch(app(20, "Game", "com.example.game"), SimWorkspace::Activation::leaveFront);
    // The first launch took the front by default. The second asked for leaveFront, so it adds a
    // launch line but no activate line to the expected list.
    EXPECT_EQ(workspace.frontmostApplication()->pid, 10);
    EXPECT_TRUE(seen.empty()) << "notifications arrive on the loop, not on the caller";
    EXPECT_TRUE(workspace.activate(20));
    EXPECT_TRUE(workspace.activate(20)) << "already in front: no second notification";
    // An unknown pid is refused and queues nothing, unlike the repeated activation above, which
    // succeeds and also queues nothing.
    EXPECT_FALSE(workspace.activate(99));
    EXPECT_EQ(workspace.frontmostApplication()->localizedName, "Game");
    EXPECT_TRUE(workspace.terminate(20));
    EXPECT_FALSE(workspace.terminate(20));
    // Finder still runs, but ending the front application does not promote another one: the front
    // stays empty until something is activated.
    EXPECT_FALSE(workspace.frontmostApplication().has_value());
    workspace.wake();
    // Everything queued since the first launch is delivered here, in the order of the calls and
    // not grouped by event.
    main->runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"launch Finder", "activate Finder", "launch Game", "activate Game",
                                              "terminate Game", "wake -"}));
    EXPECT_EQ(workspace.runningApplications().size(), 1u);
}

TEST_F(SimWorkspaceTest, AnEndedSubscriptionGetsNothingEvenWhenAlreadyQueued) {
    auto activated = record(Workspace::Event::didActivateApplication, "activate");
    workspace.launch(app(10, "Finder", "com.apple.finder"));
    // The activation of Finder is already waiting on the loop at this point. Cancelling must stop
    // that delivery as well as the one from the next launch, so the check happens at delivery and
    // not only when a notification is queued.
    activated.cancel();
    workspace.launch(app(11, "Other", "com.example.other"));
    main->runUntilIdle();
    EXPECT_TRUE(seen.empty());
}

TEST_F(SimWorkspaceTest, OpeningIsRecordedAndApplicationFailuresReachTheCompletion) {
    std::vector<std::string> handed;
    // The opener stands in for the system: it receives the URL or path, and its result becomes the
    // result of openURL or openFile. Applications do not pass through it, which is why handed ends
    // with three entries while opened() has five.
    SimWorkspace withOpener([&](const std::string& target) {
        handed.push_back(target);
        return target != "refused:";
    });
    EXPECT_TRUE(withOpener.openURL("https://example.com/a b"));
    EXPECT_TRUE(withOpener.openFile("/home/u/notes.txt"));
    EXPECT_FALSE(withOpener.openURL("refused:"));
    withOpener.failOpening("/Applications/Broken.app", "cannot open");
    // Completions may run on another thread. Each one stores its result before it counts down, so
    // both results are visible once wait() returns. The lambdas refer to locals of this test, so
    // the test must not leave before both have run.
    std::latch done(2);
    // Starts as an error because success is reported as an empty optional: a completion that never
    // stored anything would otherwise look like success.
    std::optional<Error> okResult = Error::withMessage("not called");
    std::optional<Error> brokenResult;
    withOpener.openApplication("/Applications/Fine.app", {.arguments = {"--new", "a b"}, .activates = true},
                               [&](std::optional<Error> e) {
                                   okResult = e;
                                   done.count_down();
                               });
    withOpener.openApplication("/Applications/Broken.app", {}, [&](std::optional<Error> e) {
        brokenResult = e;
        done.count_down();
    });
    done.wait();
    EXPECT_FALSE(okResult.has_value());
    ASSERT_TRUE(brokenResult.has_value());
    EXPECT_EQ(brokenResult->message, "cannot open");
    EXPECT_EQ(handed, (std::vector<std::string>{"https://example.com/a b", "/home/u/notes.txt", "refused:"}));
    using Kind = SimWorkspace::OpenRequest::Kind;
    // Requests are logged in call order whatever their outcome: the refused URL and the
    // application that fails to open are both present.
    EXPECT_EQ(withOpener.opened(),
              (std::vector<SimWorkspace::OpenRequest>{{Kind::url, "https://example.com/a b", {}},
                                                      {Kind::file, "/home/u/notes.txt", {}},
                                                      {Kind::url, "refused:", {}},
                                                      {Kind::application, "/Applications/Fine.app", {"--new", "a b"}},
                                                      {Kind::application, "/Applications/Broken.app", {}}}));
}

TEST_F(SimWorkspaceTest, IconsAreRgbaBitmapsUnlessTheyFail) {
    auto icon = workspace.iconForFile("/Applications/Game.app");
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32);
    EXPECT_EQ(icon->height, 32);
    EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(icon->rgba[3], 0) << "the corner is transparent";
    // Four bytes per pixel, with alpha last. Pixel (16, 16) is number 16 * 32 + 16 = 528, so its
    // alpha is byte 528 * 4 + 3 = 2115.
    EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255) << "the middle is opaque";
    EXPECT_EQ(workspace.iconForFile("/Applications/Game.app"), icon) << "the same file, the same icon";
    EXPECT_NE(workspace.iconForFile("/Applications/Other.app"), icon);
    workspace.failIcon("/Applications/Game.app");
    // The failure applies even though this path has already delivered an icon, so an earlier
    // result must not hide it.
    EXPECT_FALSE(workspace.iconForFile("/Applications/Game.app").has_value());
}

}  // namespace
}  // namespace kestrilo::platform
