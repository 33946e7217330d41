// Start-up on the simulated desktop, scenario by scenario, against the trace
// of its steps and its log lines; the Accessibility wait; the shutdown order.

#include <gtest/gtest.h>

#include "core/hidpp/Hidpp.h"
#include "tests/app/shell/ShellDesk.h"

namespace kestrilo::testing {
namespace {

using Steps = std::vector<std::string>;

// Each row pairs the conditions of one start with what they must lead to. RunsItsStepsInOrder
// builds a ShellDesk from the options, hands over the early links before launching, then compares
// the recorded steps and the log with the rest of the row. A row that leaves out the last field
// expects no wait.
struct StartCase {
    // Becomes the end of the test's name, where GoogleTest takes letters, digits and underscores,
    // and has to be unique in the table.
    const char* name;
    ShellDesk::Options options;
    std::vector<std::string> earlyLinks;  // opened before start-up ends
    Steps steps;                          // the trace up to the end of start-up
    std::string startLine;
    bool waiting = false;  // the Accessibility poll runs
};

// Lets a table row change a few options inside its initialiser; whatever the change leaves alone
// keeps the default of ShellDesk::Options.
ShellDesk::Options with(std::function<void(ShellDesk::Options&)> change) {
    ShellDesk::Options options;
    change(options);
    return options;
}

// A sandbox leaves out handOver, and without hooks startEngine as well. These traces have to stand
// above startCases: objects at namespace scope are initialised in the order of their definition,
// and the table copies them while it is built.
const Steps normalSteps = {"handOver", "backup", "load", "engine", "startEngine", "mouse", "menus", "launched"};
const Steps sandboxSteps = {"backup", "load", "engine", "mouse", "menus", "launched"};
const Steps sandboxHookSteps = {"backup", "load", "engine", "startEngine", "mouse", "menus", "launched"};

// Takes the trace by value, so the shared constants stay as they are and several rows can extend
// the same one.
Steps plus(Steps steps, std::initializer_list<const char*> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// notTrusted and tapFails expect the same line and the same wait: with tapFails the trust is
// there, but accessibility stays false until the tap is installed too. In earlyLink four addresses
// lead to a single openLink, and the window it opens is the only one, not a second after the usual
// first window.
const std::vector<StartCase> startCases = {
    {"normal", {}, {}, plus(normalSteps, {"showSettings"}), "start: sandbox=false running=true accessibility=true"},
    {"sandboxWithoutHooks", with([](auto& o) { o.sandboxed = true; }), {}, plus(sandboxSteps, {"showSettings"}),
     "start: sandbox=true running=false accessibility=false"},
    {"sandboxWithHooks", with([](auto& o) { o.sandboxed = o.hooks = true; }), {},
     plus(sandboxHookSteps, {"showSettings"}), "start: sandbox=true running=true accessibility=true"},
    {"background", with([](auto& o) { o.arguments = {"--background"}; }), {}, normalSteps,
     "start: sandbox=false running=true accessibility=true"},
    {"previewBatteryAlert", with([](auto& o) { o.arguments = {"--preview-battery-alert"}; }), {"kestrilo://open"},
     normalSteps, "start: sandbox=false running=true accessibility=true"},
    {"earlyLink", {}, {"https://example.com/", "kestrilo://nowhere", "kestrilo://open/x?y#z", "mailto:a@b"},
     plus(normalSteps, {"openLink", "showSettings"}), "start: sandbox=false running=true accessibility=true"},
    {"notTrusted", with([](auto& o) { o.trusted = false; }), {}, plus(normalSteps, {"showSettings"}),
     "start: sandbox=false running=false accessibility=false", true},
    {"tapFails", with([](auto& o) { o.tapFails = true; }), {}, plus(normalSteps, {"showSettings"}),
     "start: sandbox=false running=false accessibility=false", true},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// Only the TEST_P below uses this fixture. Its instances run as the suite Cases/StartUp, so the
// plain TESTs named StartUp don't clash with it.
class StartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartUp, RunsItsStepsInOrder) {
    const auto& c = GetParam();
    ShellDesk desk(c.options);
    // The delegate has to exist before a link can reach it. launch() calls make() again and gets
    // the same delegate, so the held link is still there when start-up ends.
    desk.make();
    if (!c.earlyLinks.empty()) desk.onMain([&] { desk.delegate->applicationOpen(c.earlyLinks); });
    EXPECT_TRUE(desk.steps.empty()) << "a link before start-up ends is held";
    desk.launch();

    // The first published list of mice is remembered once start-up is over.
    EXPECT_EQ(desk.steps, plus(c.steps, {"knownMiceSaved"}));
    EXPECT_EQ(desk.logLines("start: sandbox="), Steps{c.startLine});
    EXPECT_EQ(desk.logged("start: not trusted for Accessibility, or the tap failed; waiting"), c.waiting);
    EXPECT_EQ(static_cast<bool>(desk.delegate->trustTimer), c.waiting);
    EXPECT_TRUE(desk.delegate->launched);
    // The battery-alert preview takes the place of the first window, a held link's too.
    const bool preview = std::ranges::count(c.options.arguments, "--preview-battery-alert") > 0;
    EXPECT_EQ(desk.delegate->pendingLink.has_value(), preview && !c.earlyLinks.empty());
    EXPECT_EQ(desk.desktop.menus().statusItems().size(), 1u);
    // The link brings the application forward first.
    const bool opened = std::ranges::count(c.steps, "openLink") > 0;
    // (The window activates the app as well, without ignoring other apps.)
    EXPECT_EQ(std::ranges::count_if(desk.desktop.menus().activations(), [](const auto& a) { return a.ignoringOtherApps; }),
              opened ? 1 : 0);
    // A sandbox instance without hooks never writes to a mouse.
    EXPECT_EQ(desk.delegate->mouse->access == MouseService::Access::readWrite, !c.options.sandboxed || c.options.hooks);

    // The preview waits 3 s and opens no window.
    desk.advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(desk.count("previewBatteryAlert"), 0u);
    desk.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(desk.count("previewBatteryAlert"), std::ranges::count(c.options.arguments, "--preview-battery-alert"));
    // The steps have not been cleared since the launch, so this also shows that neither the
    // preview nor the 3 s that passed opened a further window.
    EXPECT_EQ(desk.count("showSettings"), std::ranges::count(c.steps, "showSettings"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUp, ::testing::ValuesIn(startCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Starting in the background keeps start-up from opening a window, so the activations counted here
// come from the addresses alone.
TEST(StartUp, AddressesAfterStartUpOpenAtOnceAndOnlyTheLastOfTheScheme) {
    ShellDesk desk(with([](auto& o) { o.arguments = {"--background"}; }));
    desk.launch();
    desk.steps.clear();
    desk.onMain([&] { desk.delegate->applicationOpen({"KESTRILO://signed-in", "kestrilo://elsewhere", "other:x"}); });
    // The last of the scheme has another host: the window opens without the
    // app being brought forward over the others first (the window's own
    // activation does not ignore other apps).
    const auto broughtForward = [&] {
        // Counts over the whole life of the desk, as the activations are not cleared between
        // calls: 0 after the first call and 1 after the second means that the second alone brought
        // the app forward.
        return std::ranges::count_if(desk.desktop.menus().activations(), [](const auto& a) { return a.ignoringOtherApps; });
    };
    EXPECT_EQ(desk.steps, (Steps{"openLink", "showSettings"}));
    EXPECT_EQ(broughtForward(), 0);
    // Same two hosts in the opposite order: now signed-in is last and decides, and its capitals
    // make no difference.
    desk.onMain([&] { desk.delegate->applicationOpen({"kestrilo://elsewhere", "KESTRILO://Signed-In"}); });
    EXPECT_EQ(broughtForward(), 1);
    desk.steps.clear();
    // Neither address may leave a step: the first has the right scheme but a space in its host,
    // the second belongs to another scheme.
    desk.onMain([&] { desk.delegate->applicationOpen({"kestrilo://bad host", "https://example.com"}); });
    EXPECT_TRUE(desk.steps.empty());
    EXPECT_TRUE(desk.logged("start: REFUSED a malformed address"));
}

TEST(StartUp, TrustGrantedLaterStartsTheTapWithinOnePollAndAllowsDiverting) {
    ShellDesk desk(with([](auto& o) { o.trusted = false; }));
    desk.launch();
    EXPECT_FALSE(desk.delegate->engine->isRunning());
    EXPECT_FALSE(desk.divert().allowed);
    EXPECT_EQ(desk.desktop.trust().promptCount(), 1);

    desk.advance(std::chrono::seconds(2));
    desk.advance(std::chrono::seconds(2));
    EXPECT_FALSE(desk.delegate->accessibility);
    desk.advance(std::chrono::seconds(1));
    desk.desktop.trust().setTrusted(true);  // 5 s after the start
    // Granting trust does nothing by itself; the delegate learns of it when its timer next fires.
    EXPECT_EQ(desk.count("trusted"), 0u);
    desk.advance(std::chrono::seconds(1));  // the poll at 6 s
    EXPECT_EQ(desk.count("trusted"), 1u);
    EXPECT_TRUE(desk.delegate->accessibility);
    EXPECT_TRUE(desk.delegate->engine->isRunning());
    EXPECT_FALSE(desk.delegate->trustTimer);
    EXPECT_TRUE(desk.logged("start: trusted, tap installed"));
    EXPECT_TRUE(desk.divert().allowed);
    // divert() above tells what the delegate asked of the mouse service; this looks at the
    // simulated mouse, to see that the request arrived there.
    EXPECT_TRUE(desk.mice.hid->mouseState("bolt", 1)->control(0x00C3)->diverted);
    EXPECT_EQ(desk.desktop.trust().promptCount(), 1) << "the poll never prompts";
    // With the timer gone, ten more seconds must not run the trusted step a second time.
    desk.advance(std::chrono::seconds(10));
    EXPECT_EQ(desk.count("trusted"), 1u);
}

// Trust is granted from the start here, so the tap alone holds start-up back, and the same poll
// has to retry it.
TEST(StartUp, ATapThatFailsIsTriedAgainUntilItInstalls) {
    ShellDesk desk(with([](auto& o) { o.tapFails = true; }));
    desk.launch();
    desk.advance(std::chrono::seconds(2));
    EXPECT_FALSE(desk.delegate->engine->isRunning());
    desk.desktop.input().setTapCreationFails(false);
    desk.advance(std::chrono::seconds(2));
    EXPECT_TRUE(desk.delegate->engine->isRunning());
    EXPECT_TRUE(desk.divert().allowed);
}

TEST(Shutdown, StopsInOrderAndGivesEveryDivertedButtonBack) {
    ShellDesk desk;
    desk.launch();
    auto mouse = desk.mice.hid->mouseState("bolt", 1);
    ASSERT_TRUE(mouse->control(0x00C3)->diverted);
    // Drops what start-up sent, so that the count at the end covers the shutdown's writes alone.
    desk.mice.hid->clearRequests();
    desk.steps.clear();
    desk.quit();
    EXPECT_EQ(desk.steps, (Steps{"terminate", "stopEngine", "restoreMice", "terminated"}));
    EXPECT_FALSE(desk.delegate->engine->isRunning());
    mouse = desk.mice.hid->mouseState("bolt", 1);
    EXPECT_FALSE(mouse->control(0x00C3)->diverted);
    EXPECT_FALSE(mouse->control(0x00C4)->diverted);
    const auto writes = desk.mice.sent("bolt", 1, Hidpp::Feature::reprogControlsV4,
                                      Hidpp::ReprogControls::setControlReporting);
    // A request's parameters begin with the control's number, high byte first, so 0x00C3 reads "00
    // C3". Exactly one such write means the button is given back once, not repeatedly.
    EXPECT_EQ(std::ranges::count_if(writes, [](const std::string& w) { return w.starts_with("00 C3"); }), 1);
}

TEST(Shutdown, WithOptionsPlusRunningAtQuitNothingIsWrittenBack) {
    ShellDesk desk;
    desk.launch();
    desk.mice.hid->clearRequests();
    // Logi Options+'s agent starts after the last check of the watcher.
    desk.agentRuns = true;
    // The clock has not moved since the agent appeared, so no timed check can have seen it; the
    // shutdown has to ask about the process itself before it restores the mice.
    desk.quit();
    EXPECT_TRUE(desk.mice.hid->mouseState("bolt", 1)->control(0x00C3)->diverted) << "left to Logi Options+";
    EXPECT_TRUE(desk.mice.sent("bolt", 1, Hidpp::Feature::reprogControlsV4, Hidpp::ReprogControls::setControlReporting)
                    .empty());
}

// Without launch() there is neither an engine to stop nor a mouse to restore, so stopEngine and
// restoreMice must be missing from the trace.
TEST(Shutdown, BeforeAnyServiceExistsSkipsEverything) {
    ShellDesk desk;
    desk.make();
    desk.quit();
    EXPECT_EQ(desk.steps, (Steps{"terminate", "terminated"}));
}

// Once the shutdown is over and the delegate's owner lets it go, nothing
// else keeps it, or the mouse service whose threads it joins, alive.
struct ReleaseCase {
    const char* name;
    ShellDesk::Options options;
};

// Each row quits from a different state: with the settings window open, without one, with the
// trust timer still running, and with an engine that was never started.
const std::vector<ReleaseCase> releaseCases = {
    {"windowOpen", {}},
    {"background", with([](auto& o) { o.arguments = {"--background"}; })},
    {"waitingForTrust", with([](auto& o) { o.trusted = false; })},
    {"sandboxWithoutHooks", with([](auto& o) { o.sandboxed = true; })},
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ShutdownRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ShutdownRelease, LeavesNothingHoldingTheDelegateOrTheMouseService) {
    // Declared outside the block so that they outlive the desk; being weak, they watch both
    // objects without keeping them alive.
    std::weak_ptr<AppDelegate> delegate;
    std::weak_ptr<MouseService> mouse;
    {
        ShellDesk desk(GetParam().options);
        desk.launch();
        // An empty weak pointer counts as expired, so without a mouse service here the last check
        // would pass without proving anything.
        ASSERT_TRUE(desk.delegate->mouse);
        ASSERT_TRUE(desk.delegate->account);
        delegate = desk.delegate;
        mouse = desk.delegate->mouse;
        desk.quit();
        EXPECT_FALSE(delegate.expired()) << "the desk still owns it";
    }
    EXPECT_TRUE(delegate.expired());
    EXPECT_TRUE(mouse.expired());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShutdownRelease, ::testing::ValuesIn(releaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo::testing
