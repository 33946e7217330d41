// The whole program on a Linux session of the test's own: an X server
// (Xvfb), a session bus with a panel's status watcher and a "system" bus.
// The program shows its status item in the panel and quits from its menu,
// and quits when its session ends. A panel whose notification area speaks
// only the older system tray protocol (trayer, without a status-item host
// on the bus) gets the item's icon, whose click opens the settings window.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/NoteTakingBrowser.h"
#include "tests/e2e/QuitOutcome.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DbusPeers.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {
namespace {

TEST(LinuxSessionProgram, ShowsItsItemInThePanelAndQuitsFromItsMenu) {
    XvfbServer x;
    ASSERT_TRUE(x.running());
    DbusBuses buses;
    FakeStatusWatcher panel(buses.session.address());
    AppWorld world;
    AppProcess app(world, {"--background"}, true,
                   {{"KESTRILO_DESKTOP", "x11"},
                    {"KESTRILO_HID", "sim"},
                    {"DISPLAY", x.display()},
                    {"DBUS_SESSION_BUS_ADDRESS", buses.session.address()},
                    {"DBUS_SYSTEM_BUS_ADDRESS", buses.system.address()}});
    ASSERT_TRUE(app.awaitStarted());
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
    ASSERT_TRUE(AppProcess::until([&] { return panel.registered() == std::vector<std::string>{item}; }));
    // The virtual mouse's buttons diverted, so that there is something to give back.
    ASSERT_TRUE(gestureButtonDiverted(app));
    std::vector<FakeStatusWatcher::Row> rows;
    ASSERT_TRUE(AppProcess::until([&] {
        rows = panel.openMenu(item);
        return rows.size() == 6;
    }));
    EXPECT_EQ(rows[0].label, "Open Kestrilo\u2026");
    EXPECT_EQ(rows[1].label, "Gestures on");
    EXPECT_EQ(rows[3].label, "Quit");
    EXPECT_FALSE(rows[5].enabled);

    EXPECT_TRUE(panel.click(item, "Quit"));
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_TRUE(panel.ownerOf(item).empty());
    EXPECT_TRUE(app.logged("mouse: c548-1: restore control 00C3 on quit"));
}

// One login: its X server, its buses and its panel.
struct Login {
    XvfbServer x;
    DbusBuses buses;
    FakeStatusWatcher panel{buses.session.address()};

    std::map<std::string, std::string> environment() const {
        return {{"KESTRILO_DESKTOP", "x11"},
                {"DISPLAY", x.display()},
                {"DBUS_SESSION_BUS_ADDRESS", buses.session.address()},
                {"DBUS_SYSTEM_BUS_ADDRESS", buses.system.address()}};
    }
    bool shows(const AppProcess& app) const {
        const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
        return AppProcess::until([&] { return panel.registered() == std::vector<std::string>{item}; });
    }
};

struct SessionEndCase {
    const char* name;
    bool xServerFirst;  // else the session bus
    const char* quitLine;  // its beginning
};
void PrintTo(const SessionEndCase& row, std::ostream* out) { *out << row.name; }

class SessionEnd : public ::testing::TestWithParam<SessionEndCase> {};

// A logout ends the X server and the session bus, and leaves the user's
// processes running: the program quits through its shutdown when the first
// of them goes, and the next login's launch starts on its own, also when
// the runtime folder went with the old session.
TEST_P(SessionEnd, QuitsThroughItsShutdownAndTheNextLoginStartsAfresh) {
    const auto& row = GetParam();
    AppWorld world;
    auto first = std::make_unique<Login>();
    ASSERT_TRUE(first->x.running());
    AppProcess app(world, {"--background"}, false, first->environment());
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();
    ASSERT_TRUE(first->shows(app));
    ASSERT_TRUE(gestureButtonDiverted(app));
    ASSERT_TRUE(gestureOfTheVirtualMouse(app, 60));
    ASSERT_EQ(simctl(app, {"idle"}).exitCode, 0);
    ASSERT_EQ(gesturesCounted(app.dataFolder()), 0) << "saved already: the test shows nothing";

    if (row.xServerFirst) {
        first->x.stop();
    } else {
        first->buses.session.stop();
    }
    EXPECT_EQ(app.waitForExit(), 0) << app.errorOutput();
    EXPECT_TRUE(app.loggedPrefix(row.quitLine));
    EXPECT_TRUE(app.logged("mouse: c548-1: restore control 00C3 on quit"));
    EXPECT_EQ(gesturesCounted(app.dataFolder()), 1) << "the gesture in stats.json";

    // The rest of the old session goes, its runtime folder with it.
    first.reset();
    std::filesystem::remove_all(world.runtimeFolder());
    Login second;
    ASSERT_TRUE(second.x.running());
    AppProcess next(world, {"--background"}, false, second.environment());
    ASSERT_TRUE(next.awaitStarted()) << next.errorOutput();
    EXPECT_TRUE(second.shows(next));
    EXPECT_TRUE(gestureButtonDiverted(next));
    EXPECT_EQ(next.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEnd,
    ::testing::Values(
        SessionEndCase{"XServer", true, "quit: the X display :"},
        SessionEndCase{"SessionBus", false, "quit: the session bus has ended with the session"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinuxSessionProgram, WithOnlyAnXembedTrayItsIconDocksThereAndItsClickOpensTheSettings) {
    const std::string trayer = "/usr/bin/trayer";
    if (!std::filesystem::exists(trayer)) GTEST_SKIP() << "trayer is not installed (scripts/setup installs it)";
    XvfbServer x;
    ASSERT_TRUE(x.running());
    DbusBuses buses;  // with no status-item host on it
    ChildProcess tray(trayer, {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                      {{"DISPLAY", x.display()}}, ChildStreams::outputAndErrors);
    struct EndTray {
        ChildProcess& tray;
        ~EndTray() { (void)tray.signal(SIGTERM); }
    } endTray{tray};
    X11TestClient client(x.display());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(AppProcess::until([&] { return client.selectionOwner("_NET_SYSTEM_TRAY_S0") != 0; }));

    AppWorld world;
    NoteTakingBrowser browser(world.root() / "browser");
    AppProcess app(world, {"--background"}, false,
                   {{"KESTRILO_DESKTOP", "x11"},
                    {"DISPLAY", x.display()},
                    {"DBUS_SESSION_BUS_ADDRESS", buses.session.address()},
                    {"DBUS_SYSTEM_BUS_ADDRESS", buses.system.address()},
                    {"PATH", browser.path()}});
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();
    std::optional<X11TestClient::FoundWindow> icon;
    ASSERT_TRUE(AppProcess::until([&] {
        icon = client.findWindow("Kestrilo");
        // Docked, shown, and given the tray's size.
        return icon && !icon->parentIsRoot && icon->viewable && icon->width >= 16 && icon->height >= 16;
    })) << "no icon in the tray" << (icon ? " of its size: " + std::to_string(icon->width) + "x" + std::to_string(icon->height) : "");
    EXPECT_TRUE(app.loggedPrefix("status item: no status-item host, so the icon is docked in the X11 system tray"));
    EXPECT_EQ(browser.asked(), 0u);

    client.warpTo(icon->x + icon->width / 2, icon->y + icon->height / 2);
    client.pressButton(1);
    client.releaseButton(1);
    EXPECT_TRUE(browser.nextAddress()) << "the settings window did not open";
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
