// The whole program, as the user's own copy, in a Wayland session without an
// X server (WAYLAND_DISPLAY set, no DISPLAY; the program speaks no Wayland,
// so a name is all the session needs), with a session bus of the test's own
// on which the test plays the panel's status watcher and the notification
// server. The mice are the real devices' backend (hidraw, over a folder of
// the test's in place of /sys and /dev that holds none), never the virtual
// ones; the status item registers, the battery alert reaches the
// notification server, and standard error and the General panel say what
// gestures cannot reach. A panel that asks the item for its own menu
// (ContextMenu) gets the settings window, which then offers Quit; where no
// panel shows the item at all, standard error says so each time the panel
// goes, and the window's Quit ends the program. On the session's Xwayland
// (DISPLAY beside WAYLAND_DISPLAY) gestures run, and standard error and the
// General panel say that they reach X11 applications only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/app/shell/PageClient.h"
#include "tests/e2e/AppProcess.h"
#include "tests/e2e/NoteTakingBrowser.h"
#include "tests/support/DbusPeers.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

const std::string noPanel = "Kestrilo: no panel shows Kestrilo's status item in this session";
const std::string noWaylandWindows = "their key actions and clicks cannot reach Wayland windows in this session";
const std::string x11Only = "gestures' key actions and clicks reach X11 applications only";

// A Wayland session of the test's: its display name, a listening socket in
// the runtime folder (which the program never connects to), the buses, and
// a folder of HID nodes with none in it.
class WaylandSession {
public:
    explicit WaylandSession(const AppWorld& world) : world_(world), browser_(world.root() / "browser") {
        fs::create_directories(hidraw() / "sys" / "class" / "hidraw");
        fs::create_directories(hidraw() / "dev");
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (world.runtimeParent() / display).string();
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
    }
    ~WaylandSession() { ::close(listener_); }

    std::map<std::string, std::string> environment() const {
        return {{"WAYLAND_DISPLAY", display},
                {"DBUS_SESSION_BUS_ADDRESS", buses.session.address()},
                {"DBUS_SYSTEM_BUS_ADDRESS", buses.system.address()},
                {"KESTRILO_HIDRAW_ROOT", hidraw().string()},
                {"PATH", browser_.path()}};
    }
    NoteTakingBrowser& browser() { return browser_; }

    static constexpr const char* display = "wayland-kestrilo";
    DbusBuses buses;

private:
    fs::path hidraw() const { return world_.root() / "hidraw"; }

    const AppWorld& world_;
    NoteTakingBrowser browser_;
    int listener_ = -1;
};

std::string itemOf(const AppProcess& app) { return "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1"; }

// The page the browser was last asked to show, connected, and the "state"
// it is sent on "ready".
struct ShownPage {
    std::unique_ptr<PageClient> page;
    std::string state;
    std::string devices;
};
std::optional<ShownPage> showPage(NoteTakingBrowser& browser) {
    const auto address = browser.nextAddress();
    if (!address) return std::nullopt;
    ShownPage shown{std::make_unique<PageClient>(*address), {}, {}};
    if (!shown.page->opened()) return std::nullopt;
    shown.page->connect();
    shown.page->send(R"({"type":"ready"})");
    while (auto message = shown.page->receive()) {
        const auto type = PageClient::typeOf(*message);
        if (type == "state" && shown.state.empty()) shown.state = *message;
        if (type == "devices") shown.devices = *message;
        if (!shown.state.empty() && !shown.devices.empty()) return shown;
    }
    return std::nullopt;
}

TEST(WaylandSession, TheRealMiceTheSessionsItemAndAlertsAndAWordOnWhatGesturesCannotReach) {
    AppWorld world;
    WaylandSession session(world);
    FakeStatusWatcher panel(session.buses.session.address());
    FakeNotificationServer notifications(session.buses.session.address());
    AppProcess app(world, {"--background", "--preview-battery-alert"}, false, session.environment());
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();

    EXPECT_TRUE(app.logged(std::string("start: desktop wayland on ") + WaylandSession::display + " (no X server)"));
    EXPECT_TRUE(app.logged("start: HID backend hidraw"));
    const std::string item = itemOf(app);
    ASSERT_TRUE(AppProcess::until([&] { return panel.registered() == std::vector<std::string>{item}; }));
    // The preview comes 3 s after the start: a card for the server to show.
    ASSERT_TRUE(AppProcess::until([&] { return !notifications.shown().empty(); }, std::chrono::seconds(3)));
    EXPECT_THAT(notifications.shown().front().body, HasSubstr("% battery left"));
    // With the program's entry and icon, by which the server shows them as its own.
    EXPECT_EQ(notifications.shown().front().desktopEntry, "com.mavendel.kestrilo");
    EXPECT_EQ(notifications.shown().front().icon, "com.mavendel.kestrilo");
    EXPECT_EQ(occurrences(app.errorOutput(), noWaylandWindows), 1u) << app.errorOutput();
    EXPECT_THAT(app.errorOutput(), Not(HasSubstr(noPanel)));

    // swaybar's click: the item is asked for a menu it must show itself.
    ASSERT_TRUE(panel.activate(item, "ContextMenu"));
    auto shown = showPage(session.browser());
    ASSERT_TRUE(shown);
    EXPECT_THAT(shown->state, HasSubstr(R"("wayland":true)"));
    EXPECT_THAT(shown->state, HasSubstr(R"("statusItem":"withoutMenu")"));
    // No virtual mouse stands in for the user's.
    EXPECT_THAT(shown->devices, HasSubstr(R"("devices":[])"));
    EXPECT_TRUE(app.loggedPrefix("status item: the panel asks the item to show its menu itself (ContextMenu)"));
    EXPECT_EQ(app.terminate(), 0);
}

TEST(WaylandSession, WithoutAPanelForTheItemStandardErrorSaysSoAndTheWindowQuits) {
    AppWorld world;
    WaylandSession session(world);
    AppProcess app(world, {"--background"}, false, session.environment());
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();
    ASSERT_TRUE(AppProcess::until([&] { return occurrences(app.errorOutput(), noPanel) == 1; })) << app.errorOutput();
    EXPECT_THAT(app.errorOutput(), HasSubstr("Open the settings with a second launch of Kestrilo or with kestrilo://open"));

    // A panel that comes takes the item; once it goes, it is said again.
    const std::string item = itemOf(app);
    {
        FakeStatusWatcher panel(session.buses.session.address());
        ASSERT_TRUE(AppProcess::until([&] { return panel.registered() == std::vector<std::string>{item}; }));
    }
    ASSERT_TRUE(AppProcess::until([&] { return occurrences(app.errorOutput(), noPanel) == 2; })) << app.errorOutput();

    // A second launch opens the settings, which offer Quit.
    AppProcess second(world, {}, false, session.environment());
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_THAT(second.errorOutput(), Not(HasSubstr(noWaylandWindows))) << "the running one has said it";
    auto shown = showPage(session.browser());
    ASSERT_TRUE(shown);
    EXPECT_THAT(shown->state, HasSubstr(R"("statusItem":"notShown")"));
    shown->page->send(R"({"type":"quit"})");
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_EQ(occurrences(app.errorOutput(), noPanel), 2u);
}

TEST(WaylandSession, OnItsXwaylandStandardErrorAndThePageSayGesturesReachX11ApplicationsOnly) {
    XvfbServer xwayland;
    ASSERT_TRUE(xwayland.running());
    AppWorld world;
    WaylandSession session(world);
    FakeStatusWatcher panel(session.buses.session.address());
    auto environment = session.environment();
    environment["DISPLAY"] = xwayland.display();
    AppProcess app(world, {"--background"}, false, environment);
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();
    EXPECT_TRUE(app.logged("start: desktop x11 on " + xwayland.display() + " (XWayland: X11 applications only)"));
    EXPECT_EQ(occurrences(app.errorOutput(), x11Only), 1u) << app.errorOutput();
    EXPECT_THAT(app.errorOutput(), Not(HasSubstr(noWaylandWindows)));

    const std::string item = itemOf(app);
    ASSERT_TRUE(AppProcess::until([&] { return panel.registered() == std::vector<std::string>{item}; }));
    ASSERT_TRUE(panel.activate(item, "Activate"));
    auto shown = showPage(session.browser());
    ASSERT_TRUE(shown);
    EXPECT_THAT(shown->state, HasSubstr(R"("xwayland":true)"));
    EXPECT_THAT(shown->state, Not(HasSubstr(R"("wayland":true)")));

    // A second launch hands over and says nothing of it again.
    AppProcess second(world, {"--background"}, false, environment);
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_THAT(second.errorOutput(), Not(HasSubstr(x11Only)));
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
