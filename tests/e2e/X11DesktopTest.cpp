// The whole program on a real X server: started with DISPLAY pointing at the
// test's own Xvfb and the virtual mice, a gesture of the MX Master 3S
// presses its bound combination in the window that has the focus.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/BuildPace.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {
namespace {

std::vector<std::string> keysAt(X11TestClient& client, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& e : client.waitForEvents(count)) out.push_back(describe(e));
    return out;
}

// A focused window of this process, the only one listed, so that the pause
// rules sample the window list.
X11TestClient::WindowId openFrontWindow(X11TestClient& client) {
    const auto front = client.openWindow(50, 50, 500, 400);
    client.setPid(front, ::getpid());
    client.setClientList({front});
    client.setActiveWindow(front);
    return front;
}

TEST(X11Desktop, AGestureOfTheVirtualMousePressesItsCombinationInTheFocusedWindow) {
    XvfbServer server;
    ASSERT_TRUE(server.running());
    X11TestClient client(server.display());
    ASSERT_TRUE(client.connected());
    client.openWindow(50, 50, 500, 400);

    AppWorld world;
    std::filesystem::create_directories(world.sandboxFolder());
    std::ofstream(world.sandboxFolder() / "settings.json")
        << R"({"buttons": {"gesture": {"up": {"type": "keys", "combo": "Ctrl+Shift+T", "label": "Reopen tab"}}}})";
    AppProcess app(world, {"--background"}, true,
                   {{"DISPLAY", server.display()}, {"KESTRILO_DESKTOP", "x11"}, {"KESTRILO_HID", "sim"}});
    ASSERT_TRUE(app.awaitStarted());
    EXPECT_TRUE(app.logged("start: desktop x11 on " + server.display() + " (KESTRILO_DESKTOP=x11)"));
    EXPECT_TRUE(app.logged("start: HID backend virtual"));
    ASSERT_TRUE(gestureButtonDiverted(app));

    EXPECT_TRUE(gestureOfTheVirtualMouse(app, -60));

    EXPECT_EQ(keysAt(client, 6), (std::vector<std::string>{"down Control_L", "down Shift_L", "down t", "up t",
                                                           "up Shift_L", "up Control_L"}))
        << ::testing::PrintToString(app.log());
    EXPECT_FALSE(client.anyKeyDown());
    EXPECT_EQ(app.terminate(), 0);
}

using Clock = std::chrono::steady_clock;

// How long the control socket took to answer one "ping" (the program's main
// loop serves it); none when it did not answer.
std::optional<Clock::duration> pingTime(const std::filesystem::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const auto sent = Clock::now();
    std::optional<Clock::duration> took;
    const std::string line = R"({"command": "ping"})" "\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        std::string got;
        char buffer[256];
        ssize_t n = 0;
        while (got.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, n);
        if (got.find("pong") != std::string::npos) took = Clock::now() - sent;
    }
    ::close(fd);
    return took;
}

// The worst of the pings sent one after another for `span` (or `count`
// pings, whichever ends first); none when one went unanswered.
std::optional<Clock::duration> worstPing(const std::filesystem::path& socketPath, Clock::duration span,
                                         int count = std::numeric_limits<int>::max()) {
    Clock::duration worst{};
    const auto end = Clock::now() + span;
    for (int i = 0; i < count && Clock::now() < end; ++i) {
        const auto took = pingTime(socketPath);
        if (!took) return std::nullopt;
        worst = std::max(worst, *took);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return worst;
}

// A window manager that lists as many ids as the list holds, none of them a
// window: whatever the program asks about them, the main loop keeps
// answering as it does with nothing to do, and the program still follows
// the session once the lists are sane again.
TEST(X11Desktop, ClientListsOfSixtyFiveThousandIdsOfNoWindowKeepTheControlSocketAnswering) {
    XvfbServer server;
    ASSERT_TRUE(server.running());
    X11TestClient client(server.display());
    ASSERT_TRUE(client.connected());
    const auto front = openFrontWindow(client);

    AppWorld world;
    AppProcess app(world, {"--background"}, true,
                   {{"DISPLAY", server.display()}, {"KESTRILO_DESKTOP", "x11"}, {"KESTRILO_HID", "sim"}});
    ASSERT_TRUE(app.awaitStarted());
    const auto socketPath = app.dataFolder() / "sim-control.sock";
    ASSERT_TRUE(gestureButtonDiverted(app));

    // The worst answer of the program with nothing to do, on this machine
    // now, over as long a span as the busy one below, so that both meet the
    // same share of the machine's other work.
    const auto idle = worstPing(socketPath, std::chrono::seconds(10));
    ASSERT_TRUE(idle);

    // Ids above every client's range of this server: no window has them.
    std::vector<X11TestClient::WindowId> noWindows;
    for (X11TestClient::WindowId id = 0; id < 65'536; ++id) noWindows.push_back(0x1f000000 + id);
    client.setClientList(noWindows);
    const auto busy = worstPing(socketPath, std::chrono::seconds(10));
    ASSERT_TRUE(busy) << "the control socket stopped answering";
    // A held main loop costs the whole span here (12 to 15 s before the list
    // was gone through on the X11 loop). The margin is what the busy span
    // adds on a loaded machine: the pause rules' sampling makes a few round
    // trips to the X server from the main loop each second, which wait
    // while the server answers the X11 loop's passes over the list (up to
    // 1.8 s more than idle, measured beside a busy loop on every core and
    // twice as many tests as cores).
    EXPECT_LT(*busy, *idle + paced(std::chrono::seconds(3)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(*busy).count() << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*idle).count() << " ms idle";

    client.setClientList({front});
    EXPECT_TRUE(worstPing(socketPath, std::chrono::seconds(1)));
    EXPECT_EQ(app.terminate(), 0);
}

// A window manager that lists four hundred windows, each of a process of its
// own, and takes them off again, three times: as many launches and ends
// reach the main loop in a few turns, and it keeps answering as it does with
// nothing to do (a look at the processes for each launch and end held it
// for seconds).
TEST(X11Desktop, FourHundredWindowsListedAndUnlistedThreeTimesKeepTheControlSocketAnswering) {
    XvfbServer server;
    ASSERT_TRUE(server.running());
    X11TestClient client(server.display());
    ASSERT_TRUE(client.connected());
    const auto front = openFrontWindow(client);
    std::vector<X11TestClient::WindowId> listed{front};
    for (long i = 0; i < 400; ++i) {
        listed.push_back(client.openWindow(0, 0, 10, 10, false));
        // Above the highest process id Linux gives: no process has it.
        client.setPid(listed.back(), 0x3f000000 + i);
    }
    client.sync();

    AppWorld world;
    AppProcess app(world, {"--background"}, true,
                   {{"DISPLAY", server.display()}, {"KESTRILO_DESKTOP", "x11"}, {"KESTRILO_HID", "sim"}});
    ASSERT_TRUE(app.awaitStarted());
    const auto socketPath = app.dataFolder() / "sim-control.sock";
    ASSERT_TRUE(gestureButtonDiverted(app));

    // As long a span as the busy one below, on this machine now.
    constexpr auto span = std::chrono::seconds(8);
    const auto idle = worstPing(socketPath, span);
    ASSERT_TRUE(idle);

    std::thread windowManager([&] {
        for (int round = 0; round < 3; ++round) {
            client.setClientList(listed);
            client.sync();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            client.setClientList({front});
            client.sync();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    const auto busy = worstPing(socketPath, span);
    windowManager.join();
    ASSERT_TRUE(busy) << "the control socket stopped answering";
    EXPECT_LT(*busy, *idle + paced(std::chrono::milliseconds(250)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(*busy).count() << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*idle).count() << " ms idle";
    EXPECT_EQ(app.terminate(), 0);
}

// Without a session bus the X11 desktop has no panel item, notification
// server or portal: the log says so once, with what serves instead, and a
// low-battery alert that nothing can show is logged as not shown.
TEST(X11Desktop, WithoutASessionBusTheLogSaysWhatIsMissingAndAnAlertIsNotShown) {
    XvfbServer server;
    ASSERT_TRUE(server.running());
    AppWorld world;
    AppProcess app(world, {"--background", "--preview-battery-alert"}, true,
                   {{"DISPLAY", server.display()},
                    {"KESTRILO_DESKTOP", "x11"},
                    {"KESTRILO_HID", "sim"},
                    {"DBUS_SESSION_BUS_ADDRESS", ""}});
    ASSERT_TRUE(app.awaitStarted());
    ASSERT_TRUE(AppProcess::until([&] { return app.loggedPrefix("notice: not shown"); }));
    const auto log = app.log();
    const auto starting = [&](const std::string& start) {
        return std::ranges::count_if(log, [&](const std::string& line) { return line.starts_with(start); });
    };
    EXPECT_EQ(starting("desktop: no session bus, so no status item in the panel, no notification server and no "
                       "portal: the simulated desktop's status item, alerts and file chooser serve instead"),
              1)
        << ::testing::PrintToString(log);
    // The card's mouse and its level.
    EXPECT_EQ(starting("notice: not shown (no session bus, so no notification server): "), 1)
        << ::testing::PrintToString(log);
    EXPECT_TRUE(std::ranges::any_of(log, [](const std::string& line) {
        return line.starts_with("notice: not shown") && line.ends_with("% battery left");
    })) << ::testing::PrintToString(log);
    EXPECT_EQ(app.terminate(), 0);
}

TEST(X11Desktop, WithoutADisplayASandboxAndANormalInstanceRunTheSimulatedDesktop) {
    AppWorld world;
    for (bool sandbox : {true, false}) {
        AppProcess app(world, {"--background"}, sandbox);
        ASSERT_TRUE(app.awaitStarted());
        EXPECT_TRUE(app.loggedPrefix("start: desktop simulated (")) << sandbox;
        EXPECT_TRUE(app.logged("start: HID backend virtual"));
        EXPECT_EQ(app.terminate(), 0);
    }
}

}  // namespace
}  // namespace kestrilo::testing
