// The whole program on a Linux session of the test's own: an X server
// (Xvfb), a session bus with a panel's status watcher and a "system" bus.
// The program shows its status item in the panel and quits from its menu.

#include <gtest/gtest.h>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DbusPeers.h"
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

}  // namespace
}  // namespace kestrilo::testing
