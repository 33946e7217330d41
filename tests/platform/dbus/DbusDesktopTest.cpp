// The D-Bus side of a Linux desktop over private buses with GDBus peers: the
// status item in the panel, alerts and notices as notifications, and the
// wake from logind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/dbus/DbusAlerts.h"
#include "platform/dbus/DbusDesktop.h"
#include "platform/dbus/DbusMenuBar.h"
#include "platform/dbus/PortalOpenPanel.h"
#include "platform/sim/SimDesktop.h"
#include "tests/support/BuildPace.h"
#include "tests/support/DbusPeers.h"

namespace kestrilo::testing {
namespace {

using platform::Alert;
using platform::Menu;
using platform::MenuItem;
using platform::dbus::DbusAlerts;
using platform::dbus::DbusDesktop;
using platform::dbus::DbusMenuBar;
using Row = FakeStatusWatcher::Row;

struct DbusWorld {
    explicit DbusWorld(bool withSystemBus = true) {
        platform::RunLoop::setMain(loop);
        auto opened = DbusDesktop::open(sim, {.application = "Kestrilo",
                                              .mainLoop = loop,
                                              .report = [this](const std::string& line) {
                                                  std::lock_guard lock(mutex);
                                                  lines.push_back(line);
                                              },
                                              .sessionAddress = buses.session.address(),
                                              .systemAddress = withSystemBus ? buses.system.address()
                                                                             : "unix:path=/nonexistent/bus"});
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        if (opened) desktop = std::move(*opened);
    }
    ~DbusWorld() {
        desktop.reset();
        platform::RunLoop::setMain(nullptr);
    }
    bool until(const std::function<bool()>& done) {
        return eventually(done, [this] { loop->runUntilIdle(); });
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::size_t logged(const std::string& start) {
        std::size_t n = 0;
        for (const auto& line : log()) n += line.starts_with(start);
        return n;
    }

    DbusBuses buses;
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create("main");
    platform::SimDesktop sim;
    std::unique_ptr<DbusDesktop> desktop;
    std::mutex mutex;
    std::vector<std::string> lines;
};

std::string itemName(int n = 1) { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(n); }

// A status item as the program makes one: a template image, a tool tip and
// a menu with a check mark, a separator, a disabled item and a target-less
// action.
struct HeldItem {
    explicit HeldItem(DbusWorld& world) {
        item = world.desktop->menuBar().addStatusItem(platform::StatusItem::squareLength);
        item->image = {2, 1, {0, 0, 0, 255, 0, 0, 0, 0}};
        item->imageIsTemplate = true;
        item->accessibilityDescription = "Kestrilo";
        item->toolTip = "Kestrilo";
        item->menu = std::make_shared<Menu>();
        auto toggle = item->menu->add(MenuItem::make("Gestures on", "toggleEnabled:"));
        toggle->checkable = true;
        // The item holds its target: the target holds the item weakly.
        toggle->target = [this, &world, weak = std::weak_ptr(toggle)] {
            auto self = weak.lock();
            self->checked = !self->checked;
            ++toggled;
            world.desktop->menuBar().statusItemChanged(*item);
        };
        item->menu->add(MenuItem::separatorItem());
        item->menu->add(MenuItem::make("Quit", "terminate:", "q"));
        // Disabled, with an action that would reach the application if it could be chosen.
        auto version = item->menu->add(MenuItem::make("Kestrilo 1.4_2", "orderFrontStandardAboutPanel:"));
        version->enabled = false;
        item->menu->menuNeedsUpdate = [this](Menu&) { ++opened; };
        item->activate = [this] { ++activated; };
    }
    std::shared_ptr<platform::StatusItem> item;
    int toggled = 0;
    int opened = 0;
    int activated = 0;
};

TEST(DbusStatusItem, RegistersWithTheWatcherAndShowsItsMenu) {
    DbusWorld world;
    FakeStatusWatcher watcher(world.buses.session.address());
    std::vector<std::string> actions;
    world.desktop->menuBar().setApplicationResponder([&](std::string_view action) {
        actions.emplace_back(action);
        return true;
    });
    HeldItem held(world);
    ASSERT_TRUE(world.until([&] { return !watcher.registered().empty(); }));
    EXPECT_EQ(watcher.registered(), std::vector<std::string>{itemName()});

    ASSERT_TRUE(world.until([&] { return watcher.layout(itemName()).size() == 4; }));
    GVariant* title = watcher.itemProperty(itemName(), "Title");
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "Kestrilo");
    g_variant_unref(title);
    GVariant* isMenu = watcher.itemProperty(itemName(), "ItemIsMenu");
    EXPECT_TRUE(g_variant_get_boolean(isMenu));
    g_variant_unref(isMenu);
    // The template image, as ARGB in network order: no portal says how the
    // panel looks, so its glyph is white on the blue tile.
    GVariant* pixmap = watcher.itemProperty(itemName(), "IconPixmap");
    ASSERT_EQ(g_variant_n_children(pixmap), 1u);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmap, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + 4), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    EXPECT_GT(argb[4], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(argb + 5, argb + 8), (std::vector<std::uint8_t>{0x40, 0x80, 0xFF}));
    g_variant_unref(bytes);
    g_variant_unref(pixmap);

    // Opening the menu asks the owner first; the underscore is not an access key.
    std::vector<Row> rows;
    std::thread panel([&] { rows = watcher.openMenu(itemName()); });
    ASSERT_TRUE(world.until([&] { return held.opened == 1; }));
    panel.join();
    ASSERT_EQ(rows.size(), 4u);
    // The switch shows its empty box while off; the other items show none.
    EXPECT_EQ(rows[0], (Row{rows[0].id, "Gestures on", true, false, true}));
    EXPECT_EQ(rows[1].label, "-");
    EXPECT_EQ(rows[2], (Row{rows[2].id, "Quit", true, false}));
    EXPECT_EQ(rows[3], (Row{rows[3].id, "Kestrilo 1.4__2", false, false}));

    // A click runs the item on the main loop; the new check mark is shown.
    watcher.click(itemName(), "Gestures on");
    ASSERT_TRUE(world.until([&] { return held.toggled == 1; }));
    EXPECT_TRUE(watcher.layout(itemName())[0].checked);
    // Without a target the action goes to the application.
    watcher.click(itemName(), "Quit");
    ASSERT_TRUE(world.until([&] { return !actions.empty(); }));
    EXPECT_EQ(actions, std::vector<std::string>{"terminate:"});
    // The disabled item cannot be chosen.
    watcher.click(itemName(), "Kestrilo 1.4__2");
    watcher.click(itemName(), "Gestures on");
    ASSERT_TRUE(world.until([&] { return held.toggled == 2; }));
    EXPECT_EQ(actions.size(), 1u);
    EXPECT_EQ(watcher.layout(itemName())[0], (Row{rows[0].id, "Gestures on", true, false, true}));

    // A click on the item itself, where a panel sends one, runs its
    // activation on the main loop; the middle button's does nothing.
    EXPECT_TRUE(watcher.activate(itemName(), "SecondaryActivate"));
    EXPECT_TRUE(watcher.activate(itemName(), "Activate"));
    ASSERT_TRUE(world.until([&] { return held.activated > 0; }));
    world.loop->runUntilIdle();
    EXPECT_EQ(held.activated, 1);
    EXPECT_EQ(held.toggled, 2);
    EXPECT_EQ(actions.size(), 1u) << "nothing chosen in the menu";

    // Let go, the item leaves the bus.
    held.item.reset();
    EXPECT_TRUE(world.until([&] { return watcher.ownerOf(itemName()).empty(); }));
}

// A host reads the item as it registers and shows what it read: its title,
// its tool tip "Kestrilo" and its picture are there from that moment on.
TEST(DbusStatusItem, TheToolTipTitleAndPictureAreThereWhenTheItemRegisters) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        DbusWorld world;
        FakeStatusWatcher watcher(world.buses.session.address());
        HeldItem held(world);
        // Until the main loop has turned the item is not filled in: it holds
        // its name and answers, but has not registered, however long the
        // rest of a start keeps the main loop busy.
        ASSERT_TRUE(eventually([&] { return !watcher.ownerOf(itemName()).empty(); }));
        for (int i = 0; i < 3; ++i) g_variant_unref(watcher.itemProperty(itemName(), "Status"));
        EXPECT_TRUE(watcher.registered().empty());
        ASSERT_TRUE(world.until([&] { return watcher.firstRead(itemName()).has_value(); }));
        EXPECT_EQ(*watcher.firstRead(itemName()), (FakeStatusWatcher::FirstRead{"Kestrilo", "Kestrilo", 1}));

        GVariant* tip = watcher.itemProperty(itemName(), "ToolTip");
        ASSERT_NE(tip, nullptr);
        ASSERT_TRUE(g_variant_is_of_type(tip, G_VARIANT_TYPE("(sa(iiay)ss)")));
        const char *icon = nullptr, *title = nullptr, *text = nullptr;
        g_variant_get(tip, "(&s@a(iiay)&s&s)", &icon, nullptr, &title, &text);
        EXPECT_STREQ(title, "Kestrilo");
        EXPECT_STREQ(text, "");
        g_variant_unref(tip);
    }
}

// The item has registered and the panel reads its whole menu.
bool shownInPanel(DbusWorld& world, const FakeStatusWatcher& watcher) {
    return world.until([&] { return !watcher.registered().empty(); }) &&
           world.until([&] { return watcher.layout(itemName()).size() == 4; });
}

TEST(DbusStatusItem, AFloodOfAboutToShowOrClicksQueuesOneUpdateAndOneClickEach) {
    DbusWorld world;
    FakeStatusWatcher watcher(world.buses.session.address());
    HeldItem held(world);
    ASSERT_TRUE(shownInPanel(world, watcher));
    const int toggle = watcher.layout(itemName())[0].id;

    constexpr int calls = 10'000;
    watcher.flood(itemName(), "AboutToShow", [] { return g_variant_new("(i)", 0); }, calls);
    watcher.flood(
        itemName(), "Event",
        [toggle] { return g_variant_new("(isvu)", toggle, "clicked", g_variant_new_int32(0), 0u); }, calls);
    // Answered on the bus thread after every call before it was taken in:
    // all of them wait for the main loop now, which has not turned yet.
    watcher.layout(itemName());
    world.loop->runUntilIdle();
    EXPECT_EQ(held.opened, 1);
    EXPECT_EQ(held.toggled, 1);
    // The menu still opens and answers.
    std::vector<Row> rows;
    std::thread panel([&] { rows = watcher.openMenu(itemName()); });
    ASSERT_TRUE(world.until([&] { return held.opened == 2; }));
    panel.join();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0].checked);
}

// The two lists of an answer to AboutToShowGroup: the menus that need
// reading again and the ids that name no item.
std::pair<std::vector<gint32>, std::vector<gint32>> groupAnswer(const DbusPeer::Reply& reply) {
    GVariant* updates = nullptr;
    GVariant* errors = nullptr;
    g_variant_get(reply.value, "(@ai@ai)", &updates, &errors);
    auto listed = [](GVariant* list) {
        gsize count = 0;
        const auto* ids = static_cast<const gint32*>(g_variant_get_fixed_array(list, &count, sizeof(gint32)));
        std::vector<gint32> out(ids, ids + count);
        g_variant_unref(list);
        return out;
    };
    return {listed(updates), listed(errors)};
}

TEST(DbusStatusItem, AboutToShowGroupWithAMillionIdsIsAnsweredAtOnce) {
    DbusWorld world;
    FakeStatusWatcher watcher(world.buses.session.address());
    HeldItem held(world);
    ASSERT_TRUE(shownInPanel(world, watcher));
    // Every id once, the item's own menu among them, then the menu again
    // and again.
    std::vector<gint32> ids(1'000'000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i < ids.size() / 2 ? static_cast<gint32>(i) : 0;
    // The same number of ids, none of them a menu: the call is carried,
    // checked and read whole, and nothing is brought up to date.
    std::vector<gint32> strangers(ids.size());
    for (std::size_t i = 0; i < strangers.size(); ++i) strangers[i] = -1 - static_cast<gint32>(i);
    auto callWithIds = [&](const std::vector<gint32>& group, std::unique_ptr<DbusPeer::Reply>& reply) {
        GVariant* named = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, group.data(), group.size(), sizeof(gint32));
        const auto began = std::chrono::steady_clock::now();
        reply = watcher.call(itemName(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShowGroup",
                             g_variant_new("(@ai)", named));
        return std::chrono::steady_clock::now() - began;
    };

    // The main loop is free: it turns on a thread of its own meanwhile.
    std::thread mainLoop([&] { world.loop->run(); });
    // What carrying and reading four megabytes of ids costs by itself (once
    // to warm the buses up), beside the call itself, in turns: on a busy
    // machine one carriage differs from the next by hundreds of
    // milliseconds, so each is taken at its quickest of three, when the
    // machine took least from it.
    constexpr int rounds = 3;
    std::unique_ptr<DbusPeer::Reply> reply;
    callWithIds(strangers, reply);
    auto carrying = std::chrono::steady_clock::duration::max();
    auto took = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < rounds; ++i) {
        carrying = std::min(carrying, callWithIds(strangers, reply));
        EXPECT_TRUE(*reply) << reply->error;
        if (*reply) EXPECT_EQ(groupAnswer(*reply).second.size(), strangers.size()) << "each stranger is an error";
        took = std::min(took, callWithIds(ids, reply));
    }
    world.loop->stop();
    mainLoop.join();

    ASSERT_TRUE(*reply) << reply->error;
    // Beside the carriage, the call with the menu waits for one turn of the
    // main loop, which a busy machine can hold up for hundreds of
    // milliseconds; a look at each id again (half a million menus opened, or
    // the errors checked against each other) would take minutes, and the
    // openings are counted below.
    EXPECT_LT(took, 2 * carrying + paced(std::chrono::milliseconds(250)));
    auto [updates, errors] = groupAnswer(*reply);
    EXPECT_TRUE(updates.empty()) << "the menu did not change";
    // Every id that names no item, once each, in the order named.
    std::vector<gint32> itemIds{0};
    for (const auto& row : watcher.layout(itemName())) itemIds.push_back(row.id);
    std::vector<gint32> unknown;
    for (gint32 id = 0; id < static_cast<gint32>(ids.size() / 2); ++id)
        if (std::find(itemIds.begin(), itemIds.end(), id) == itemIds.end()) unknown.push_back(id);
    EXPECT_EQ(errors.size(), unknown.size());
    EXPECT_TRUE(errors == unknown) << "the errors are not the ids without an item";
    EXPECT_EQ(held.opened, rounds) << "the item's menu opened once a call, and for none of the strangers";
}

// The panel names menus that have gone (or never were): the answer lists
// them as errors, each once, while the item's own menu is brought up to
// date once and an item that is no menu needs nothing.
TEST(DbusStatusItem, AboutToShowGroupOfUnknownIdsListsThemAsErrors) {
    DbusWorld world;
    FakeStatusWatcher watcher(world.buses.session.address());
    HeldItem held(world);
    ASSERT_TRUE(shownInPanel(world, watcher));
    const gint32 quit = watcher.layout(itemName())[2].id;
    struct Case {
        const char* name;
        std::vector<gint32> ids;
        std::vector<gint32> errors;
        int opens;  // of the item's menu
    };
    const std::vector<Case> cases{
        {"the largest and a negative id beside the menu", {2147483647, -1, 0}, {2147483647, -1}, 1},
        {"named again and again", {-1, 0, 2147483647, -1, 0, 2147483647, -2147483648}, {-1, 2147483647, -2147483648}, 1},
        {"an item that is no menu", {quit, 77, quit}, {77}, 0},
        {"only strangers", {-5, -5, 99}, {-5, 99}, 0},
        {"nothing", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = held.opened;
        // The panel calls from its own thread; this one turns the main loop.
        std::unique_ptr<DbusPeer::Reply> reply;
        std::atomic<bool> answered{false};
        std::thread panel([&] {
            GVariant* named =
                g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, c.ids.data(), c.ids.size(), sizeof(gint32));
            reply = watcher.call(itemName(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShowGroup",
                                 g_variant_new("(@ai)", named));
            answered = true;
        });
        EXPECT_TRUE(world.until([&] { return answered.load(); }));
        panel.join();
        if (!*reply) {
            ADD_FAILURE() << reply->error;
            continue;
        }
        auto [updates, errors] = groupAnswer(*reply);
        EXPECT_TRUE(updates.empty());
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(held.opened - before, c.opens);
    }
}

// The desktop's own bar (the simulated one, which the control socket
// drives) lists the item shown in the panel and chooses in its menu.
TEST(DbusStatusItem, TheDesktopsOwnBarOpensAndChoosesInThePanelsItem) {
    DbusWorld world;
    FakeStatusWatcher watcher(world.buses.session.address());
    std::vector<std::string> actions;
    world.desktop->menuBar().setApplicationResponder([&](std::string_view action) {
        actions.emplace_back(action);
        return true;
    });
    HeldItem held(world);
    ASSERT_TRUE(world.until([&] { return !watcher.registered().empty(); }));
    ASSERT_TRUE(world.until([&] { return watcher.layout(itemName()).size() == 4; }));
    ASSERT_EQ(world.sim.menus().statusItems(), std::vector<std::shared_ptr<platform::StatusItem>>{held.item});

    auto menu = world.sim.menus().openStatusMenu(0);
    ASSERT_TRUE(menu) << menu.error().message;
    EXPECT_EQ(held.opened, 1);
    EXPECT_EQ(world.sim.menus().choose(*menu, "Gestures on"), "target");
    EXPECT_EQ(held.toggled, 1);
    // The panel shows what the choice changed.
    EXPECT_TRUE(world.until([&] { return watcher.layout(itemName())[0].checked; }));
    EXPECT_EQ(world.sim.menus().choose(*menu, "Quit"), "application");
    EXPECT_EQ(actions, std::vector<std::string>{"terminate:"});

    // Let go, it leaves both.
    held.item.reset();
    EXPECT_TRUE(world.sim.menus().statusItems().empty());
    EXPECT_TRUE(world.until([&] { return watcher.ownerOf(itemName()).empty(); }));
}

TEST(DbusStatusItem, WithoutAWatcherSaysSoOnceAndRegistersWhenOneComes) {
    DbusWorld world;
    HeldItem held(world);
    ASSERT_TRUE(world.until([&] { return world.logged("status item: no StatusNotifierWatcher") == 1; }));
    FakeStatusWatcher watcher(world.buses.session.address());
    ASSERT_TRUE(world.until([&] { return watcher.registered().size() == 1; }));
    EXPECT_EQ(world.logged("status item:"), 1u);
}

// Answers the alert from another thread once it is on screen.
struct Answering {
    Answering(FakeNotificationServer& server, std::function<void(FakeNotificationServer&, std::uint32_t)> answer)
        : thread([&server, answer] {
              if (eventually([&] { return !server.shown().empty(); })) answer(server, server.shown().back().id);
          }) {}
    ~Answering() { thread.join(); }
    std::thread thread;
};

// How long a block waits for a loop with nothing to do, on a thread of its
// own, the slowest of five: on a busy machine a thread waits tens of
// milliseconds for its turn, and that is no cost of what a test bounds.
std::chrono::steady_clock::duration idleLoopWait() {
    auto loop = platform::RunLoop::create("idle");
    std::thread turning([loop] { loop->run(); });
    std::chrono::steady_clock::duration worst{};
    for (int i = 0; i < 5; ++i) {
        auto ran = std::make_shared<std::promise<void>>();
        const auto asked = std::chrono::steady_clock::now();
        loop->perform([ran] { ran->set_value(); });
        ran->get_future().wait();
        worst = std::max(worst, std::chrono::steady_clock::now() - asked);
    }
    loop->stop();
    turning.join();
    return worst;
}

std::size_t runAlertOnMain(DbusWorld& world, const Alert& alert) {
    std::optional<std::size_t> answer;
    world.loop->perform([&] { answer = world.desktop->alerts().runModal(alert); });
    EXPECT_TRUE(world.until([&] { return answer.has_value(); }));
    return answer.value_or(99);
}

const Alert moveOffer{"Move Kestrilo to Applications?",
                      "Kestrilo works best from your Applications folder, where it can update itself.",
                      {"Move to Applications", "Not Now"},
                      1};

TEST(DbusAlerts, TheAnswerIsTheActionInvokedAndADismissalIsEscape) {
    struct Case {
        const char* name;
        Alert alert;
        std::function<void(FakeNotificationServer&, std::uint32_t)> user;
        std::size_t answer;
    };
    const Alert single{"Couldn't move Kestrilo", "", {"OK"}, std::nullopt};
    const std::vector<Case> cases{
        {"second button", moveOffer, [](auto& s, auto id) { s.invoke(id, "1"); }, 1},
        {"first button", moveOffer, [](auto& s, auto id) { s.invoke(id, "0"); }, 0},
        {"the notification clicked", moveOffer, [](auto& s, auto id) { s.invoke(id, "default"); }, 0},
        {"dismissed", moveOffer, [](auto& s, auto id) { s.dismiss(id); }, 1},
        {"dismissed, no Escape button", single, [](auto& s, auto id) { s.dismiss(id); }, 0},
        {"an unknown action, then dismissed", moveOffer,
         [](auto& s, auto id) {
             s.invoke(id, "7");
             s.dismiss(id);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbusWorld world;
        FakeNotificationServer server(world.buses.session.address());
        std::size_t answer = 0;
        {
            Answering user(server, c.user);
            answer = runAlertOnMain(world, c.alert);
        }
        EXPECT_EQ(answer, c.answer);
        ASSERT_EQ(server.shown().size(), 1u);
        const auto shown = server.shown()[0];
        EXPECT_EQ(shown.summary, c.alert.message);
        EXPECT_EQ(shown.body, c.alert.informativeText);
        EXPECT_EQ(shown.timeout, 0) << "kept until answered";
        // The click on the notification, without a label of its own, then
        // each button once: a server lists every labelled action.
        std::vector<std::string> actions{"default", ""};
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < c.alert.buttons.size(); ++i) {
            actions.push_back(std::to_string(i));
            actions.push_back(c.alert.buttons[i]);
        }
        EXPECT_EQ(shown.actions, actions);
        for (std::size_t i = 1; i < shown.actions.size(); i += 2)
            if (!shown.actions[i].empty()) labels.push_back(shown.actions[i]);
        EXPECT_EQ(labels, c.alert.buttons) << "each button is listed once";
    }
}

// An error's description may name a path that is not UTF-8 (a folder from an
// old archive or disk): the bus carries such an alert all the same, each
// invalid byte as U+FFFD, where GLib would otherwise give no message at all.
TEST(DbusAlerts, TextThatIsNotUtf8IsShownWithEachInvalidByteReplaced) {
    DbusWorld world;
    FakeNotificationServer server(world.buses.session.address());
    const Alert alert{"Couldn't move Kestrilo to Applications: copy /home/a/Caf\xe9/Kestrilo.app: Permission denied",
                      "From Caf\xe9", {"OK", "Caf\xe9"}, std::nullopt};
    std::size_t answer = 0;
    {
        Answering user(server, [](auto& s, auto id) { s.invoke(id, "1"); });
        answer = runAlertOnMain(world, alert);
    }
    EXPECT_EQ(answer, 1u);
    ASSERT_EQ(server.shown().size(), 1u);
    const auto shown = server.shown()[0];
    EXPECT_EQ(shown.summary, "Kestrilo");
    EXPECT_EQ(shown.body,
              "Couldn't move Kestrilo to Applications: copy /home/a/Caf\uFFFD/Kestrilo.app: Permission denied\n\n"
              "From Caf\uFFFD");
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "", "0", "OK", "1", "Caf\uFFFD"}));
}

// The summary is one bold line that some servers (MATE's) never wrap: a
// message that is a sentence, as a failure's is, goes in the body, under the
// program's name, with or without buttons to show.
TEST(DbusAlerts, AMessageLongerThanATitleGoesInTheBody) {
    const std::string failure =
        "Couldn't move Kestrilo to Applications: rename /home/a/Applications/.Kestrilo-new.app: Permission denied. "
        "It will keep running from where it is.";
    struct Case {
        const char* name;
        Alert alert;
        std::vector<std::string> capabilities;
        std::string summary;
        std::string body;
    };
    const std::vector<Case> cases{
        {"the offer, a title and its text", moveOffer, {"actions", "body"}, moveOffer.message,
         moveOffer.informativeText},
        {"the move's failure", {failure, "", {"OK"}, std::nullopt}, {"actions", "body"}, "Kestrilo", failure},
        {"the move's failure, no buttons shown", {failure, "", {"OK"}, std::nullopt}, {"body"}, "Kestrilo", failure},
        {"a sentence with a text of its own", {failure, "Try again later.", {"OK"}, std::nullopt}, {"actions", "body"},
         "Kestrilo", failure + "\n\nTry again later."},
        {"a message just short enough",
         {std::string(DbusAlerts::longestSummary, 'm'), "", {"OK"}, std::nullopt}, {"actions", "body"},
         std::string(DbusAlerts::longestSummary, 'm'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbusWorld world;
        FakeNotificationServer server(world.buses.session.address(), c.capabilities);
        {
            Answering user(server, [](auto& s, auto id) { s.invoke(id, "0"); });
            (void)runAlertOnMain(world, c.alert);
        }
        ASSERT_TRUE(world.until([&] { return server.shown().size() == 1; }));
        EXPECT_EQ(server.shown()[0].summary, c.summary);
        EXPECT_EQ(server.shown()[0].body, c.body);
    }
}

// An alert the program ends without (a forced end after a termination
// request, which does not wait for the answer; the main loop stopped while
// the alert waits) leaves no notification with buttons that nothing answers
// any more: it is closed before that end goes on, not by a call left to go
// out later, which an ending process may never send.
TEST(DbusAlerts, AnAlertTheProgramEndsWithoutIsClosedBeforeTheEndGoesOn) {
    struct Case {
        const char* name;
        // Ends the wait, from another thread; answers what the server had
        // been asked to close once that end returned (none: look when the
        // alert's wait returns).
        std::function<std::optional<std::vector<std::uint32_t>>(DbusWorld&, FakeNotificationServer&)> end;
    };
    const std::vector<Case> cases{
        {"a forced end withdraws it",
         [](DbusWorld& world, FakeNotificationServer& server) {
             world.desktop->withdrawAlerts();
             auto closed = server.closed();
             // Answered after all, so that the test's own wait ends.
             server.invoke(server.shown().back().id, "1");
             return std::optional(closed);
         }},
        {"the main loop stops while it waits",
         [](DbusWorld& world, FakeNotificationServer&) {
             world.loop->stop();
             return std::optional<std::vector<std::uint32_t>>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbusWorld world;
        FakeNotificationServer server(world.buses.session.address());
        std::optional<std::size_t> answer;
        std::vector<std::uint32_t> closedAtReturn;
        world.loop->perform([&] {
            answer = world.desktop->alerts().runModal(moveOffer);
            closedAtReturn = server.closed();
        });
        std::optional<std::vector<std::uint32_t>> closed;
        std::thread ender([&] {
            if (eventually([&] { return !server.shown().empty(); })) closed = c.end(world, server);
        });
        EXPECT_TRUE(world.until([&] { return answer.has_value(); }));
        ender.join();
        ASSERT_EQ(server.shown().size(), 1u);
        EXPECT_EQ(closed.value_or(closedAtReturn), std::vector<std::uint32_t>{server.shown()[0].id});
    }
}

// A server that lets the offer expire (Budgie's, after a few seconds,
// whatever time it was asked for) answers as "Not Now" would, and says so in
// the log, where a user's dismissal is the user's answer and needs no word.
TEST(DbusAlerts, AnOfferTheServerLetExpireIsNotNowAndLogged) {
    const std::string expiredLine = "alert: \"Move Kestrilo to Applications?\" expired unanswered; answered \"Not Now\"";
    struct Case {
        const char* name;
        std::function<void(FakeNotificationServer&, std::uint32_t)> server;
        std::size_t logged;
    };
    const std::vector<Case> cases{
        {"expired", [](auto& s, auto id) { s.expire(id); }, 1},
        {"dismissed by the user", [](auto& s, auto id) { s.dismiss(id); }, 0},
        {"the second button", [](auto& s, auto id) { s.invoke(id, "1"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbusWorld world;
        FakeNotificationServer server(world.buses.session.address());
        std::size_t answer = 0;
        {
            Answering user(server, c.server);
            answer = runAlertOnMain(world, moveOffer);
        }
        EXPECT_EQ(answer, 1u);
        const auto log = world.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), expiredLine), static_cast<std::ptrdiff_t>(c.logged));
    }
}

TEST(DbusAlerts, OnlyTheServerItselfAnswers) {
    DbusWorld world;
    FakeNotificationServer server(world.buses.session.address());
    DbusPeer stranger(world.buses.session.address());
    std::size_t answer = 99;
    {
        Answering user(server, [&](FakeNotificationServer& s, std::uint32_t id) {
            stranger.emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                          g_variant_new("(us)", id, "0"));
            s.invoke(id, "1");
        });
        answer = runAlertOnMain(world, moveOffer);
    }
    EXPECT_EQ(answer, 1u);
}

TEST(DbusAlerts, WithoutButtonsOrWithoutAServerTheAnswerIsTheCancelOne) {
    {
        DbusWorld world;
        FakeNotificationServer server(world.buses.session.address(), {"body"});
        EXPECT_EQ(runAlertOnMain(world, moveOffer), 1u);
        EXPECT_TRUE(server.shown().empty()) << "an offer that cannot be answered is not shown";
        EXPECT_EQ(world.log(), std::vector<std::string>{"alert: the notification server shows no buttons; \"Move "
                                                        "Kestrilo to Applications?\" answered \"Not Now\""});
        // A message with one button is still shown.
        EXPECT_EQ(runAlertOnMain(world, {"Kestrilo is now in Applications", "", {"OK"}, std::nullopt}), 0u);
        EXPECT_TRUE(world.until([&] { return server.shown().size() == 1; }));
    }
    {
        DbusWorld world;
        EXPECT_EQ(runAlertOnMain(world, moveOffer), 1u);
        EXPECT_EQ(world.logged("alert: no notification server ("), 1u);
    }
}

TEST(DbusNotices, ALaterNoticeReplacesTheFirstAndWithdrawClosesIt) {
    DbusWorld world;
    FakeNotificationServer server(world.buses.session.address());
    const platform::Image picture{1, 2, {1, 2, 3, 255, 4, 5, 6, 128}};
    world.desktop->notices().show({"MX Master 3S", "20% battery left", picture, std::chrono::milliseconds(4450)});
    world.desktop->notices().show({"MX Master 3S", "10% battery left", picture, std::chrono::milliseconds(4450)});
    ASSERT_TRUE(world.until([&] { return server.shown().size() == 2; }));
    const auto shown = server.shown();
    EXPECT_EQ(shown[0].replaces, 0u);
    EXPECT_EQ(shown[1].replaces, shown[0].id);
    EXPECT_EQ(shown[1].id, shown[0].id);
    EXPECT_EQ(shown[1].body, "10% battery left");
    EXPECT_EQ(shown[1].timeout, 4450);
    EXPECT_EQ(shown[1].application, "Kestrilo");
    EXPECT_EQ(shown[1].image, picture);
    world.desktop->notices().withdraw();
    world.desktop->notices().withdraw();
    ASSERT_TRUE(world.until([&] { return !server.closed().empty(); }));
    EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{shown[0].id});
}

// A notification server counts its ids afresh when it starts again, and
// another program's notification may then carry the card's old id. Once the
// server has closed the card, or another server has taken the name since it
// showed the card, the card's id is neither closed nor replaced.
TEST(DbusNotices, AnIdTheServerClosedOrThatAReplacedServerGaveIsNeitherClosedNorReplaced) {
    struct Case {
        const char* name;
        bool restarted;
        bool chargedFirst;  // withdrawn before the next card, or replaced by it
    };
    for (const Case c : {Case{"closed by the server, then charged", false, true},
                         Case{"closed by the server, then lower", false, false},
                         Case{"given by a server since replaced, then charged", true, true},
                         Case{"given by a server since replaced, then lower", true, false}}) {
        SCOPED_TRACE(c.name);
        DbusWorld world;
        const auto address = world.buses.session.address();
        auto server = std::make_unique<FakeNotificationServer>(address);
        // The program's status item, whose answers come on its bus thread
        // after every signal that reached the program before the call.
        HeldItem held(world);
        ASSERT_TRUE(world.until([&] { return !server->ownerOf(itemName()).empty(); }));
        const auto signalsTaken = [&](const DbusPeer& peer) {
            auto reply = peer.call(itemName(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)));
            EXPECT_TRUE(*reply) << reply->error;
        };
        auto& notices = world.desktop->notices();
        notices.show({"MX Master 3S", "10% battery left", {}, {}});
        ASSERT_TRUE(world.until([&] { return server->shown().size() == 1; }));
        const std::uint32_t card = server->shown()[0].id;
        std::uint32_t others = 0;
        if (c.restarted) {
            server.reset();
            server = std::make_unique<FakeNotificationServer>(address);
            DbusPeer other(address);
            auto shown = other.call(
                "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                "Notify",
                g_variant_new("(susss@as@a{sv}i)", "Other app", 0u, "", "Other app 4", "", g_variant_new_strv(nullptr, 0),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1));
            ASSERT_TRUE(*shown) << shown->error;
            g_variant_get(shown->value, "(u)", &others);
            ASSERT_EQ(others, card) << "the new server's first id";
        } else {
            server->dismiss(card);
        }
        signalsTaken(*server);

        // Charged: nothing to withdraw. Lower: a new card. Then charged.
        const auto before = server->shown().size();
        if (c.chargedFirst) notices.withdraw();
        notices.show({"MX Master 3S", "9% battery left", {}, {}});
        ASSERT_TRUE(world.until([&] { return server->shown().size() == before + 1; }));
        const auto again = server->shown().back();
        EXPECT_EQ(again.replaces, 0u);
        EXPECT_NE(again.id, card);
        notices.withdraw();
        ASSERT_TRUE(world.until([&] { return !server->closed().empty(); }));
        EXPECT_EQ(server->closed(), std::vector<std::uint32_t>{again.id});
        if (c.restarted) EXPECT_TRUE(server->onScreen().contains(others)) << "the other program's notification";
    }
}

// A notification server that takes calls and never answers holds up only
// its own answers: the status menu goes on answering while ten notices wait.
TEST(DbusNotices, AServerThatNeverAnswersLeavesTheMenuAnswering) {
    DbusWorld world;
    FakeStatusWatcher watcher(world.buses.session.address());
    SilentNotificationServer server(world.buses.session.address());
    HeldItem held(world);
    ASSERT_TRUE(world.until([&] { return !watcher.registered().empty(); }));
    ASSERT_TRUE(world.until([&] { return watcher.layout(itemName()).size() == 4; }));

    // What the same call costs before anything waits, the slowest of five:
    // on a busy machine one answer differs from the next by tens of
    // milliseconds, and that is no cost of the waiting notices.
    std::chrono::steady_clock::duration unhindered{};
    for (int i = 0; i < 5; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(watcher.layout(itemName()).size(), 4u);
        unhindered = std::max(unhindered, std::chrono::steady_clock::now() - asked);
    }
    for (int percent = 10; percent > 0; --percent)
        world.desktop->notices().show({"MX Master 3S", std::to_string(percent) + "% battery left", {}, {}});
    ASSERT_TRUE(world.until([&] { return server.calls("Notify") == 1; }));
    for (int i = 0; i < 5; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(watcher.layout(itemName()).size(), 4u);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, unhindered + paced(std::chrono::milliseconds(100)))
            << "GetLayout " << i;
    }
    // Only the newest notice waits for the first one's answer.
    EXPECT_EQ(server.calls("Notify"), 1u);
}

// An alert whose server never answers waits in a modal turn of the main
// loop, which goes on running what the modal mode runs, and is answered as
// a dismissal once the call's time-out has passed.
TEST(DbusAlerts, AServerThatNeverAnswersLeavesTheModalTurnRunning) {
    DbusWorld world;
    SilentNotificationServer server(world.buses.session.address());
    const auto idle = idleLoopWait();
    // What the control socket would do meanwhile: blocks of the modal mode,
    // sent from another thread while the test thread waits in the alert.
    std::vector<std::chrono::steady_clock::duration> waits;
    std::thread probe([&] {
        if (!eventually([&] { return server.calls("GetCapabilities") == 1; })) return;
        for (int i = 0; i < 5; ++i) {
            auto ran = std::make_shared<std::promise<void>>();
            const auto asked = std::chrono::steady_clock::now();
            world.loop->perform([ran] { ran->set_value(); }, platform::RunLoop::modalMode);
            if (ran->get_future().wait_for(std::chrono::seconds(3)) != std::future_status::ready) break;
            waits.push_back(std::chrono::steady_clock::now() - asked);
        }
    });
    const std::size_t answer = runAlertOnMain(world, moveOffer);
    probe.join();
    ASSERT_EQ(waits.size(), 5u) << "the modal turn stopped";
    for (const auto wait : waits) EXPECT_LT(wait, idle + paced(std::chrono::milliseconds(100)));
    EXPECT_EQ(answer, 1u) << "answered as a dismissal after the call's time-out";
    EXPECT_EQ(world.logged("alert: no notification server ("), 1u);
}

TEST(DbusWake, LogindsWakeIsTheWakeNotification) {
    DbusWorld world;
    FakeLogind logind(world.buses.system.address());
    DbusPeer stranger(world.buses.system.address());
    int wakes = 0;
    auto observer = world.desktop->workspace().observe(platform::Workspace::Event::didWake, world.loop,
                                                       [&](const platform::Workspace::Notification& n) {
                                                           EXPECT_EQ(n.event, platform::Workspace::Event::didWake);
                                                           ++wakes;
                                                       });
    // Give the workspace a moment to learn who logind is.
    ASSERT_TRUE(world.until([&] { return !logind.ownerOf("org.freedesktop.login1").empty(); }));
    logind.prepareForSleep(true);
    stranger.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                  g_variant_new("(b)", FALSE));
    logind.prepareForSleep(false);
    ASSERT_TRUE(world.until([&] { return wakes >= 1; }));
    // One more real wake, to be sure that nothing else was still on its way.
    logind.prepareForSleep(false);
    ASSERT_TRUE(world.until([&] { return wakes >= 2; }));
    EXPECT_EQ(wakes, 2);
    // The desktop's own wake counts too.
    world.sim.apps().wake();
    ASSERT_TRUE(world.until([&] { return wakes == 3; }));
}

TEST(DbusWake, WithoutASystemBusItIsLoggedOnceAndTheRestWorks) {
    DbusWorld world(false);
    EXPECT_EQ(world.logged("wake: no system bus"), 1u);
    FakeNotificationServer server(world.buses.session.address());
    world.desktop->notices().show({"MX", "5% battery left", {}, {}});
    EXPECT_TRUE(world.until([&] { return server.shown().size() == 1; }));
}

std::optional<std::filesystem::path> chooseOnMain(DbusWorld& world, platform::OpenPanelRequest request) {
    std::optional<std::optional<std::filesystem::path>> answer;
    world.desktop->openPanel().begin(std::move(request), [&](std::optional<std::filesystem::path> chosen) {
        EXPECT_TRUE(world.loop->isCurrent());
        answer = std::move(chosen);
    });
    EXPECT_TRUE(world.until([&] { return answer.has_value(); }));
    return answer.value_or(std::filesystem::path("/no answer"));
}

TEST(PortalOpenPanel, ThePathChosenIsTheAnswerAndCancelIsNothing) {
    DbusWorld world;
    FakeFilePortal portal(world.buses.session.address());
    const std::string folder = world.buses.folder.path().string();
    portal.answerWith("/opt/Some Program/run");
    platform::OpenPanelRequest game;
    game.title = "Add a game";
    game.startFolder = folder;
    game.allowed = {platform::applicationsFilter(), platform::programsFilter()};
    EXPECT_EQ(chooseOnMain(world, game), std::filesystem::path("/opt/Some Program/run"));
    portal.answerWith(std::nullopt);
    platform::OpenPanelRequest folderOnly;
    folderOnly.title = "Choose a folder";
    folderOnly.chooseFiles = false;
    folderOnly.chooseFolders = true;
    folderOnly.startFolder = "/nonexistent/folder";
    EXPECT_EQ(chooseOnMain(world, folderOnly), std::nullopt);

    const auto asked = portal.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, "Add a game");
    EXPECT_FALSE(asked[0].directory);
    EXPECT_EQ(asked[0].currentFolder, folder);
    ASSERT_EQ(asked[0].filters.size(), 2u);
    EXPECT_EQ(asked[0].filters[0].first, "Applications");
    EXPECT_EQ(asked[0].filters[0].second, (std::vector<std::pair<std::uint32_t, std::string>>{
                                              {0, "*.desktop"}, {0, "*.app"}, {1, "application/x-desktop"}}));
    EXPECT_EQ(asked[0].filters[1].first, "Programs");
    EXPECT_EQ(asked[0].filters[1].second.size(), 4u);
    EXPECT_EQ(asked[0].filters[1].second.front(), (std::pair<std::uint32_t, std::string>{1, "application/x-executable"}));
    EXPECT_TRUE(asked[1].directory);
    EXPECT_EQ(asked[1].currentFolder, "") << "a folder that is not there is not named";
    EXPECT_TRUE(asked[1].filters.empty());
}

platform::OpenPanelRequest titled(std::string title) {
    platform::OpenPanelRequest request;
    request.title = std::move(title);
    return request;
}

TEST(PortalOpenPanel, AnotherClientCannotAnswerForThePortal) {
    DbusWorld world;
    DbusPeer stranger(world.buses.session.address());
    FakeFilePortal portal(world.buses.session.address());
    portal.answerWith("/home/user/real");
    portal.beforeEachAnswer([&](const std::string& handle) {
        const gchar* uris[] = {"file:///home/user/planted", nullptr};
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
        stranger.emit(handle, "org.freedesktop.portal.Request", "Response", g_variant_new("(ua{sv})", 0u, &results));
    });
    EXPECT_EQ(chooseOnMain(world, titled("Choose a program")), std::filesystem::path("/home/user/real"));
}

TEST(PortalOpenPanel, WithoutAPortalTheAnswerIsCancelLogged) {
    DbusWorld world;
    EXPECT_EQ(chooseOnMain(world, titled("Choose a program")), std::nullopt);
    EXPECT_EQ(world.logged("open panel: no file chooser ("), 1u);
}

TEST(PortalOpenPanel, AnOlderPortalAnswersOnThePathItReturned) {
    DbusWorld world;
    FakeFilePortal portal(world.buses.session.address());
    portal.ownRequestPaths = true;
    portal.answerWith("/usr/share/applications/xterm.desktop");
    int answers = 0;
    std::optional<std::filesystem::path> answer;
    world.desktop->openPanel().begin(titled("Add a game"), [&](std::optional<std::filesystem::path> chosen) {
        ++answers;
        answer = std::move(chosen);
    });
    EXPECT_TRUE(world.until([&] { return answers > 0; }));
    EXPECT_EQ(answer, std::filesystem::path("/usr/share/applications/xterm.desktop"));
    ASSERT_EQ(portal.asked().size(), 1u);
    EXPECT_TRUE(portal.asked()[0].handle.ends_with("/portal1"));
    // A second panel is not answered by the first one's path.
    portal.answerWith(std::nullopt);
    EXPECT_EQ(chooseOnMain(world, titled("Choose a program")), std::nullopt);
    world.loop->runUntilIdle();
    EXPECT_EQ(answers, 1);
}

TEST(PortalOpenPanel, AChooserStillOpenWhenThePanelGoesIsAnsweredOnceAsCancelled) {
    DbusWorld world;
    FakeFilePortal portal(world.buses.session.address());
    portal.leaveOpen = true;
    int answers = 0;
    std::optional<std::filesystem::path> answer = std::filesystem::path("/not answered");
    world.desktop->openPanel().begin(titled("Add a game"), [&](std::optional<std::filesystem::path> chosen) {
        EXPECT_TRUE(world.loop->isCurrent());
        ++answers;
        answer = std::move(chosen);
    });
    ASSERT_TRUE(world.until([&] { return portal.asked().size() == 1; }));
    world.loop->runUntilIdle();
    EXPECT_EQ(answers, 0) << "the chooser is still open";
    world.desktop.reset();
    EXPECT_TRUE(world.until([&] { return answers > 0; }));
    world.loop->runUntilIdle();
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace kestrilo::testing
