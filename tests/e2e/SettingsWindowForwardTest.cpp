// The whole program on an X server with a window manager of the test's own:
// the settings page's window, minimized or covered by another, comes forward
// whichever way the user asks for the settings again. The program hands its
// page to the first "chromium" of its PATH, here one that only notes the page;
// the test then plays that browser: it follows the address, holds the bridge
// as the page's script does and shows the page in a window of its own with
// the marked title the page takes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include "tests/app/shell/PageClient.h"
#include "tests/e2e/AppProcess.h"
#include "tests/e2e/NoteTakingBrowser.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/X11TestWindowManager.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {
namespace {

// The mark the host gives the page on "ready" for its title. A state can
// reach the page before its "ready" is answered (the mice being found as the
// page connects, on a busy machine), and its "window" message has no mark
// yet: the answer to "ready" is the one that carries it.
std::optional<std::string> markOf(PageClient& page) {
    page.send(R"({"type":"ready"})");
    const std::string key = R"("mark":")";
    while (auto message = page.receive()) {
        if (PageClient::typeOf(*message) != "window") continue;
        const auto at = message->find(key);
        if (at == std::string::npos) continue;
        return message->substr(at + key.size(), message->find('"', at + key.size()) - at - key.size());
    }
    return std::nullopt;
}

std::string hex(unsigned long window) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", window);
    return text;
}

TEST(SettingsWindowOnX11, AMinimizedOrCoveredWindowComesForwardFromTheMenuALinkAndASecondLaunch) {
    XvfbServer server;
    ASSERT_TRUE(server.running());
    X11TestWindowManager manager(server.display());
    ASSERT_TRUE(manager.running());
    X11TestClient browserWindows(server.display());
    ASSERT_TRUE(browserWindows.connected());
    AppWorld world;
    NoteTakingBrowser browser(world.root() / "browser");
    const std::map<std::string, std::string> session = {{"DISPLAY", server.display()},
                                                        {"KESTRILO_DESKTOP", "x11"},
                                                        {"KESTRILO_HID", "sim"},
                                                        {"PATH", browser.path()},
                                                        {"DBUS_SESSION_BUS_ADDRESS", ""}};
    AppProcess app(world, {"--background"}, false, session);
    ASSERT_TRUE(app.awaitStarted());

    const auto openFromTheMenu = [&] {
        EXPECT_EQ(simctl(app, {"chooseMenuItem", "title=Open Kestrilo\u2026"}).exitCode, 0);
    };
    openFromTheMenu();
    const auto address = browser.nextAddress();
    ASSERT_TRUE(address);
    PageClient page(*address);
    ASSERT_TRUE(page.opened());
    page.connect();
    const auto mark = markOf(page);
    ASSERT_TRUE(mark);
    const auto window = browserWindows.openWindow(100, 80, 900, 600, false);
    browserWindows.setTitle(window, "Kestrilo \u00b7 " + *mark);
    using Place = X11TestWindowManager::Place;
    ASSERT_TRUE(manager.awaitPlace(window, X11TestWindowManager::front));
    ASSERT_TRUE(app.awaitLogged("page: shown in window " + hex(window) + "; its window buttons act on it"));

    struct Way {
        const char* name;
        std::function<void()> ask;
    };
    const std::vector<Way> ways{
        {"Open Kestrilo\u2026", openFromTheMenu},
        {"kestrilo://open, handed to the running copy",
         [&] {
             AppProcess link(world, {"kestrilo://open"}, false, session);
             EXPECT_EQ(link.waitForExit(), 0);
         }},
        {"a second launch",
         [&] {
             AppProcess second(world, {}, false, session);
             EXPECT_EQ(second.waitForExit(), 0);
         }},
    };
    struct Hiding {
        const char* name;
        std::function<void()> hide;
        Place hidden;
    };
    const std::vector<Hiding> hidings{
        {"minimized", [&] { manager.minimize(window); }, {.managed = true, .iconic = true}},
        {"covered", [&] { browserWindows.openWindow(0, 0, 1200, 760, false); }, {.managed = true}},
    };
    for (const auto& way : ways) {
        for (const auto& hiding : hidings) {
            SCOPED_TRACE(std::string(hiding.name) + ", then " + way.name);
            hiding.hide();
            ASSERT_TRUE(manager.awaitPlace(window, hiding.hidden)) << describe(manager.placeOf(window));
            const auto asked = manager.activations().size();
            way.ask();
            EXPECT_TRUE(manager.awaitPlace(window, X11TestWindowManager::front)) << describe(manager.placeOf(window));
            const auto activations = manager.activations();
            ASSERT_GT(activations.size(), asked);
            EXPECT_EQ(activations.back().window, window);
            EXPECT_EQ(activations.back().source, 2);
            EXPECT_NE(activations.back().time, 0u) << "the time of the request, not CurrentTime";
        }
    }
    EXPECT_EQ(browser.asked(), 1u) << "the page open all along, no other was given to the browser";
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
