// What the X11 desktop reads of a session: the window list and monitors, and
// the applications, from a real X server whose window manager the test plays.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

#include "platform/sim/SimWorkspace.h"
#include "platform/x11/X11ClientList.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"
#include "tests/support/LoopThread.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/X11TestWindowManager.h"
#include "tests/support/XvfbServer.h"

extern char** environ;

namespace kestrilo::platform {
namespace {

using testing::X11TestClient;

class X11SessionState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        client = std::make_unique<X11TestClient>(server.display());
        ASSERT_TRUE(client->connected());
        auto opened = X11WindowServer::open(server.display());
        ASSERT_TRUE(opened) << opened.error().message;
        windows = std::move(*opened);
    }

    testing::XvfbServer server;
    std::unique_ptr<X11TestClient> client;
    std::unique_ptr<X11WindowServer> windows;
};

TEST_F(X11SessionState, TheWindowListGoesFrontToBackWithOwnerLayerAndPlace) {
    auto& c = *client;
    const auto desk = c.openWindow(0, 0, 1280, 800, false);
    c.setWindowType(desk, "_NET_WM_WINDOW_TYPE_DESKTOP");
    const auto app = c.openWindow(100, 50, 300, 200, false);
    c.setPid(app, ::getpid());
    c.setClass(app, "editor", "Editor");
    const auto dock = c.openWindow(0, 770, 1280, 30, false);
    c.setWindowType(dock, "_NET_WM_WINDOW_TYPE_DOCK");
    const auto remote = c.openWindow(500, 500, 100, 100, false);
    c.setPid(remote, ::getpid());
    c.setClientMachine(remote, "a-machine-far-away");
    const auto hidden = c.openWindow(10, 10, 50, 50, false);
    c.setStates(hidden, {"_NET_WM_STATE_HIDDEN"});
    c.setClientList({desk, app, dock, remote, hidden});  // bottom to top

    const auto visible = windows->windowList(WindowServer::optionOnScreenOnly | WindowServer::optionExcludeDesktopElements,
                                             WindowServer::nullWindow);
    ASSERT_TRUE(visible);
    ASSERT_EQ(visible->size(), 3u);
    EXPECT_EQ((*visible)[0].number, remote);
    EXPECT_FALSE((*visible)[0].ownerPID) << "a process of another machine is not one of ours";
    EXPECT_EQ((*visible)[1].number, dock);
    EXPECT_EQ((*visible)[1].layer, X11WindowServer::dockLayer);
    EXPECT_EQ((*visible)[2].number, app);
    EXPECT_EQ((*visible)[2].ownerPID, ::getpid());
    EXPECT_EQ((*visible)[2].layer, 0);
    EXPECT_EQ((*visible)[2].bounds, (Rect{100, 50, 300, 200}));
    EXPECT_EQ((*visible)[2].ownerName, "Editor");

    const auto all = windows->windowList(0, WindowServer::nullWindow);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 5u);
    EXPECT_FALSE(all->front().onScreen);
    EXPECT_TRUE(all->back().desktopElement);
    const auto behindDock = windows->windowList(0, static_cast<std::uint32_t>(dock));
    ASSERT_TRUE(behindDock);
    ASSERT_EQ(behindDock->size(), 2u);
    EXPECT_EQ(behindDock->front().number, app);

    // A window that is gone but still listed is left out.
    c.closeWindow(remote);
    EXPECT_EQ(windows->windowList(0, WindowServer::nullWindow)->size(), 4u);
}

TEST_F(X11SessionState, AFullScreenWindowHasTheBoundsOfTheMonitorItIsOn) {
    client->addMonitor("LEFT", 0, 0, 640, 800);
    client->addMonitor("RIGHT", 640, 0, 640, 800);
    std::vector<Rect> monitors;
    for (auto id : windows->activeDisplays()) monitors.push_back(windows->displayBounds(id));
    EXPECT_TRUE(std::ranges::find(monitors, Rect{640, 0, 640, 800}) != monitors.end()) << monitors.size();
    EXPECT_TRUE(std::ranges::find(monitors, Rect{0, 0, 640, 800}) != monitors.end());
    EXPECT_EQ(windows->displayBounds(0), Rect{}) << "an unknown display";

    // The work area of the current desktop leaves a 30-point panel out at the bottom.
    client->setWorkAreas({0, 0, 1280, 800, 0, 0, 1280, 770}, 1);
    std::vector<Rect> visible;
    for (auto id : windows->activeDisplays()) visible.push_back(windows->displayVisibleBounds(id));
    EXPECT_TRUE(std::ranges::find(visible, Rect{640, 0, 640, 770}) != visible.end());
    EXPECT_TRUE(std::ranges::find(visible, Rect{0, 0, 640, 770}) != visible.end());

    const auto player = client->openWindow(700, 100, 200, 200, false);
    client->setStates(player, {"_NET_WM_STATE_FULLSCREEN"});
    client->setClientList({player});
    const auto list = windows->windowList(0, WindowServer::nullWindow);
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ(list->front().bounds, (Rect{640, 0, 640, 800}));
}

// A list too long to be read at once is gone through on the service loop,
// a batch per turn: the first answer is the last finished pass (none yet),
// a later one the whole list as the shorter road gives it. A window sought
// by its title is sought there too.
TEST_F(X11SessionState, ALongWindowListIsGoneThroughOnTheServiceLoop) {
    testing::LoopThread service("Kestrilo X11");
    auto opened = X11WindowServer::open(server.display(), service.loop());
    ASSERT_TRUE(opened) << opened.error().message;
    auto& longList = **opened;
    auto& c = *client;
    std::vector<X11TestClient::WindowId> listed;
    for (X11TestClient::WindowId i = 0; i < 1000; ++i) listed.push_back(0x1f000000 + i);  // ids of no window
    const auto app = c.openWindow(100, 50, 300, 200, false);
    c.setPid(app, ::getpid());
    c.setClass(app, "editor", "Editor");
    c.setTitle(app, "Kestrilo · 1f2e");
    const auto dock = c.openWindow(0, 770, 1280, 30, false);
    c.setWindowType(dock, "_NET_WM_WINDOW_TYPE_DOCK");
    listed.insert(listed.begin() + 500, app);
    listed.push_back(dock);  // on top
    c.setClientList(listed);

    // The service loop held until both first answers are in.
    std::promise<void> release;
    service.loop()->perform([held = release.get_future()]() mutable { held.wait(); });
    const auto first = longList.windowList(0, WindowServer::nullWindow);
    EXPECT_TRUE(first && first->empty()) << "no pass had finished";
    EXPECT_EQ(longList.windowTitled("Kestrilo · 1f2e"), std::nullopt) << "no pass had finished";
    release.set_value();
    std::optional<std::vector<WindowInfo>> found;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        found = longList.windowList(0, WindowServer::nullWindow);
        if (found && !found->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(found);
    const auto direct = windows->windowList(0, WindowServer::nullWindow);
    ASSERT_TRUE(direct);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(*found, *direct) << "the same as a list read at once";
    EXPECT_EQ((*found)[0].number, dock);
    EXPECT_EQ((*found)[0].layer, X11WindowServer::dockLayer);
    EXPECT_EQ((*found)[1].ownerPID, ::getpid());
    EXPECT_EQ((*found)[1].ownerName, "Editor");
    EXPECT_EQ((*found)[1].bounds, (Rect{100, 50, 300, 200}));
    EXPECT_EQ(longList.windowTitled("Kestrilo · 1f2e"), app);
    EXPECT_EQ(longList.windowTitled("Kestrilo"), std::nullopt);
    const auto behindDock = longList.windowList(0, static_cast<std::uint32_t>(dock));
    ASSERT_TRUE(behindDock);
    ASSERT_EQ(behindDock->size(), 1u);
    EXPECT_EQ(behindDock->front().number, app);
}

// A process of the test's own whose window the session lists.
class Sleeper {
public:
    Sleeper() {
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Sleeper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_F(X11SessionState, ApplicationsFollowTheActiveWindowAndTheClientList) {
    SimWorkspace opener;
    testing::LoopThread service("Kestrilo X11");
    auto opened = X11Workspace::open(server.display(), service.loop(), opener);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& workspace = **opened;
    EXPECT_FALSE(workspace.frontmostApplication());

    testing::LoopThread observer("observer");
    std::mutex lock;
    std::vector<std::string> heard;
    std::vector<Subscription> subscriptions;
    for (auto [event, word] : {std::pair{Workspace::Event::didActivateApplication, "activated"},
                               std::pair{Workspace::Event::didLaunchApplication, "launched"},
                               std::pair{Workspace::Event::didTerminateApplication, "terminated"}}) {
        subscriptions.push_back(workspace.observe(event, observer.loop(), [&, word](const Workspace::Notification& n) {
            std::lock_guard guard(lock);
            heard.push_back(std::string(word) + " " + n.application->localizedName.value_or("?"));
        }));
    }
    const auto heardNow = [&] {
        std::lock_guard guard(lock);
        return heard;
    };
    const auto hears = [&](std::vector<std::string> expected) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (heardNow() != expected && std::chrono::steady_clock::now() < limit) {
            service.sync();
            observer.sync();
            std::this_thread::yield();
        }
        return heardNow() == expected;
    };

    Sleeper sleeper;
    ASSERT_GT(sleeper.pid(), 0);
    const auto own = client->openWindow(100, 100, 200, 200, false);
    client->setPid(own, ::getpid());
    client->setClass(own, "tests", "Tests");
    const auto second = client->openWindow(300, 100, 200, 200, false);
    client->setPid(second, ::getpid());  // a second window of the same process
    client->setClass(second, "tests", "Tests");
    const auto other = client->openWindow(500, 100, 200, 200, false);
    client->setPid(other, sleeper.pid());
    client->setClass(other, "sleep", "Sleeper");

    client->setClientList({own, second, other});
    EXPECT_TRUE(hears({"launched Tests", "launched Sleeper"}));
    const auto running = workspace.runningApplications();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].pid, ::getpid());
    EXPECT_EQ(running[0].executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(running[0].bundleIdentifier, "Tests");
    EXPECT_EQ(std::filesystem::path(running[1].executablePath.value_or("")).filename(), "sleep");

    client->setActiveWindow(other);
    EXPECT_TRUE(hears({"launched Tests", "launched Sleeper", "activated Sleeper"}));
    client->setActiveWindow(second);
    EXPECT_TRUE(hears({"launched Tests", "launched Sleeper", "activated Sleeper", "activated Tests"}));
    client->setActiveWindow(own);  // another window of the same application: nothing to tell
    EXPECT_TRUE(hears({"launched Tests", "launched Sleeper", "activated Sleeper", "activated Tests"}));
    ASSERT_TRUE(workspace.frontmostApplication());
    EXPECT_EQ(workspace.frontmostApplication()->pid, ::getpid());

    // Bringing an application forward is asked of the window manager.
    client->actAsWindowManager();
    EXPECT_FALSE(workspace.activate(1)) << "no window of that process";
    EXPECT_TRUE(workspace.activate(sleeper.pid()));
    EXPECT_EQ(client->activationRequests(), std::vector<X11TestClient::WindowId>{other});

    client->setClientList({own, second});
    EXPECT_TRUE(hears({"launched Tests", "launched Sleeper", "activated Sleeper", "activated Tests", "terminated Sleeper"}));
}

// A refresh and every turn after it that asks about the windows still
// waiting: what the service loop does a turn at a time.
X11ClientList::Changes refreshed(X11ClientList& list) {
    auto changes = list.refresh();
    while (list.asking()) {
        auto more = list.resume();
        std::ranges::move(more.launched, std::back_inserter(changes.launched));
    }
    return changes;
}

// Only the windows new to the client list are asked about: a long list is
// read once, a batch per turn, and each change after it costs as much as it
// changed.
TEST_F(X11SessionState, TheClientListAsksOnlyAboutWindowsNewToIt) {
    constexpr long firstPid = 3'000'000;  // no such processes: no executable
    std::vector<X11TestClient::WindowId> listed;
    for (long i = 0; i < 2000; ++i) {
        listed.push_back(client->openWindow(0, 0, 10, 10, false));
        client->setPid(listed.back(), firstPid + i);
    }
    client->setClass(listed[5], "five", "Five");
    client->setClientMachine(listed[7], "elsewhere");  // its pid is another machine's
    client->setClientMachine(listed[8], "here");
    listed.push_back(client->openWindow(0, 0, 10, 10, false));  // neither a process nor a name
    client->setClientList(listed);

    auto list = X11ClientList::open(server.display(), "here");
    ASSERT_TRUE(list);
    list->refresh();
    EXPECT_TRUE(list->asking());
    EXPECT_EQ(list->windowsAsked(), 1024u) << "one batch in one turn";
    EXPECT_EQ(list->applications().size(), 1023u) << "only what was asked about (one of them of another machine)";
    while (list->asking()) list->resume();
    EXPECT_EQ(list->windowsAsked(), 2001u);
    auto apps = list->applications();
    ASSERT_EQ(apps.size(), 1999u);
    EXPECT_EQ(apps[0].window, listed[0]);
    EXPECT_EQ(apps[0].application.pid, firstPid);
    EXPECT_FALSE(apps[0].application.executablePath);
    EXPECT_EQ(apps[5].application.localizedName, "Five");
    EXPECT_EQ(apps[5].application.bundleIdentifier, "Five");
    EXPECT_EQ(apps[7].application.pid, firstPid + 8) << "the window of another machine is left out";

    const auto pidsOf = [](const std::vector<RunningApplication>& apps) {
        std::vector<std::int32_t> pids;
        for (const auto& app : apps) pids.push_back(app.pid);
        return pids;
    };
    auto changes = refreshed(*list);
    EXPECT_EQ(list->windowsAsked(), 2001u) << "an unchanged list asks nothing";
    EXPECT_TRUE(changes.launched.empty());
    EXPECT_TRUE(changes.ended.empty());

    // One launched, one ended.
    const auto launched = client->openWindow(0, 0, 10, 10, false);
    client->setPid(launched, ::getpid());
    client->setClass(launched, "tests", "Tests");
    listed.push_back(launched);
    listed.erase(listed.begin());
    client->setClientList(listed);
    changes = refreshed(*list);
    EXPECT_EQ(list->windowsAsked(), 2002u);
    EXPECT_EQ(pidsOf(changes.launched), std::vector<std::int32_t>{::getpid()});
    EXPECT_EQ(pidsOf(changes.ended), std::vector<std::int32_t>{firstPid});
    apps = list->applications();
    ASSERT_EQ(apps.size(), 1999u);
    EXPECT_EQ(apps.front().application.pid, firstPid + 1);
    EXPECT_EQ(apps.back().window, launched);
    EXPECT_EQ(apps.back().application.pid, ::getpid());
    EXPECT_EQ(apps.back().application.executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(apps.back().application.localizedName, "Tests");

    // A window that left the list and came back is asked about afresh.
    client->setClientList({listed.begin() + 1, listed.end()});
    EXPECT_EQ(pidsOf(refreshed(*list).ended), std::vector<std::int32_t>{firstPid + 1});
    client->setClientList(listed);
    EXPECT_EQ(pidsOf(refreshed(*list).launched), std::vector<std::int32_t>{firstPid + 1});
    EXPECT_EQ(list->windowsAsked(), 2003u);

    // A process's window taking the place of another of its windows, in one
    // change, neither launches nor ends it.
    const auto again = client->openWindow(0, 0, 10, 10, false);
    client->setPid(again, ::getpid());
    listed.back() = again;
    client->setClientList(listed);
    changes = refreshed(*list);
    EXPECT_TRUE(changes.launched.empty());
    EXPECT_TRUE(changes.ended.empty());
    EXPECT_EQ(list->applications().back().window, again);
}

// Another program's window, found by its whole title (an app window showing
// only the page) and minimised, zoomed and closed through the window
// manager, as its own title-bar buttons would.
TEST_F(X11SessionState, AWindowIsFoundByItsWholeTitleAndAskedOfTheWindowManager) {
    auto& c = *client;
    const auto tab = c.openWindow(0, 0, 400, 300, false);
    c.setTitle(tab, "Kestrilo · 1f2e - Chromium");
    const auto page = c.openWindow(50, 50, 400, 300, false);
    c.setTitle(page, "Kestrilo · 1f2e");
    const auto untitled = c.openWindow(90, 90, 100, 100, false);
    EXPECT_TRUE(windows->actsOnWindows());
    // Without a window manager, among the root's children; then in its list.
    EXPECT_EQ(windows->windowTitled("Kestrilo · 1f2e"), page);
    c.setClientList({tab, untitled, page});
    EXPECT_EQ(windows->windowTitled("Kestrilo · 1f2e"), page);
    EXPECT_EQ(windows->windowTitled("Kestrilo"), std::nullopt) << "a title is matched whole";
    c.setClientList({tab, untitled});
    EXPECT_EQ(windows->windowTitled("Kestrilo · 1f2e"), std::nullopt) << "only managed windows count";
    c.setClientList({tab, untitled, page});

    EXPECT_EQ(windows->windowZoomed(page), false);
    c.setStates(page, {"_NET_WM_STATE_MAXIMIZED_VERT"});
    EXPECT_EQ(windows->windowZoomed(page), false) << "zoomed one way only";
    c.setStates(page, {"_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT"});
    EXPECT_EQ(windows->windowZoomed(page), true);

    c.actAsWindowManager();
    using Request = WindowServer::WindowRequest;
    EXPECT_TRUE(windows->requestWindow(page, Request::minimize));
    EXPECT_TRUE(windows->requestWindow(page, Request::toggleZoom));
    EXPECT_TRUE(windows->requestWindow(page, Request::close));
    using Sent = X11TestClient::ManagerRequest;
    const long vertical = c.atom("_NET_WM_STATE_MAXIMIZED_VERT"), horizontal = c.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    constexpr long iconic = 3, toggle = 2, fromUser = 2, now = 0;  // ICCCM's IconicState, EWMH's values, CurrentTime
    EXPECT_EQ(c.managerRequests(3), (std::vector<Sent>{
                                        {"WM_CHANGE_STATE", page, {iconic, 0, 0, 0, 0}},
                                        {"_NET_WM_STATE", page, {toggle, vertical, horizontal, fromUser, 0}},
                                        {"_NET_CLOSE_WINDOW", page, {now, fromUser, 0, 0, 0}},
                                    }));

    // A window button is drawn only for what the window manager says it
    // does (i3 minimizes and zooms nothing); closing is always asked for.
    struct Case {
        const char* manager;
        std::vector<std::string> supported;
        bool minimize, zoom;
    };
    const Case cases[] = {
        {"none that says", {}, false, false},
        {"i3", {"_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN", "_NET_CLOSE_WINDOW", "_NET_ACTIVE_WINDOW"}, false, false},
        {"one that zooms one way", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_HIDDEN"}, true, false},
        {"a full one", {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT"}, true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.manager);
        c.setSupported(each.supported);
        EXPECT_EQ(windows->supportsRequest(Request::minimize), each.minimize);
        EXPECT_EQ(windows->supportsRequest(Request::toggleZoom), each.zoom);
        EXPECT_TRUE(windows->supportsRequest(Request::close));
        EXPECT_TRUE(windows->supportsRequest(Request::bringForward));
    }

    // A window that went is neither found nor asked about.
    c.closeWindow(page);
    EXPECT_EQ(windows->windowTitled("Kestrilo · 1f2e"), std::nullopt);
    EXPECT_EQ(windows->windowZoomed(page), std::nullopt);
    EXPECT_FALSE(windows->requestWindow(page, Request::minimize));
    EXPECT_EQ(c.managerRequests(3).size(), 3u);
}

// A minimized window and one that another covers both come forward, under
// a window manager that lets a window out of the iconic state only on a map
// request and raises and focuses one only on _NET_ACTIVE_WINDOW: the
// requests of a pager, with the time they were made.
TEST_F(X11SessionState, AWindowBroughtForwardLeavesTheIconicStateAndIsRaisedAndFocused) {
    testing::X11TestWindowManager manager(server.display());
    ASSERT_TRUE(manager.running());
    using Place = testing::X11TestWindowManager::Place;
    const Place front = testing::X11TestWindowManager::front;
    const auto page = client->openWindow(50, 50, 400, 300, false);
    ASSERT_TRUE(manager.awaitPlace(page, front));
    struct Case {
        const char* name;
        std::function<void()> hide;
        Place hidden;
    };
    const std::vector<Case> cases{
        {"minimized", [&] { manager.minimize(page); }, {.managed = true, .iconic = true}},
        {"covered", [&] { client->openWindow(0, 0, 600, 500, false); }, {.managed = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.hide();
        ASSERT_TRUE(manager.awaitPlace(page, c.hidden)) << describe(manager.placeOf(page));
        const auto before = manager.serverTime();
        const auto asked = manager.activations().size();
        EXPECT_TRUE(windows->requestWindow(page, WindowServer::WindowRequest::bringForward));
        EXPECT_TRUE(manager.awaitPlace(page, front)) << describe(manager.placeOf(page));
        const auto after = manager.serverTime();
        const auto activations = manager.activations();
        ASSERT_EQ(activations.size(), asked + 1);
        EXPECT_EQ(activations.back().window, page);
        EXPECT_EQ(activations.back().source, 2) << "a request on the user's behalf";
        EXPECT_GE(activations.back().time, before);
        EXPECT_LE(activations.back().time, after);
    }
    // A window that went is not asked about.
    client->closeWindow(page);
    const auto asked = manager.activations().size();
    EXPECT_FALSE(windows->requestWindow(page, WindowServer::WindowRequest::bringForward));
    EXPECT_EQ(manager.activations().size(), asked);
}

}  // namespace
}  // namespace kestrilo::platform
