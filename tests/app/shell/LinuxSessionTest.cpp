// The application on a Linux session's D-Bus: its status item read and
// clicked by a panel, the move offer answered through a notification, the
// low-battery card as a notification, and "Choose a program" answered by the
// desktop portal, all over private buses with GDBus peers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <map>
#include <thread>

#include "app/shell/BatteryAlerts.h"
#include "app/shell/MenuBarLogo.h"
#include "app/shell/MoveToApplications.h"
#include "app/shell/SettingsWindowApp.h"
#include "app/shell/SettingsWindowController.h"
#include "core/json/Writer.h"
#include "core/store/Diag.h"
#include "tests/app/shell/PageClient.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/DbusPeers.h"

namespace kestrilo::testing {
namespace {

using platform::dbus::DbusDesktop;
using Row = FakeStatusWatcher::Row;

DbusDesktop::Options sessionOn(const DbusBuses& buses, std::shared_ptr<platform::RunLoop> loop) {
    return {.application = "Kestrilo",
            .mainLoop = std::move(loop),
            .report = [](const std::string& line) { Diag::log([&] { return line; }); },
            .sessionAddress = buses.session.address(),
            .systemAddress = buses.system.address(),
            .alertPicture = MenuBarLogo::icon(BatteryAlerts::noticeIconPixels)};
}

// The whole application with the session's buses around its desktop.
struct SessionDesk {
    explicit SessionDesk(std::vector<std::string> arguments = {}) : desk(options(std::move(arguments))) {}
    ShellDesk::Options options(std::vector<std::string> arguments) {
        ShellDesk::Options o;
        o.arguments = std::move(arguments);
        o.session = [this](platform::SimDesktop& sim, std::shared_ptr<platform::RunLoop> loop) {
            auto opened = DbusDesktop::open(sim, sessionOn(buses, std::move(loop)));
            EXPECT_TRUE(opened);
            return opened ? std::move(*opened) : nullptr;
        };
        return o;
    }
    bool until(const std::function<bool()>& done) {
        return eventually(done, [this] { desk.settle(); });
    }
    // The same once the mouse service has stopped: the main loop alone.
    bool untilOnMain(const std::function<bool()>& done) {
        return eventually(done, [this] { desk.loop->runUntilIdle(); });
    }
    // What a peer does with a blocking call that the main loop answers.
    template <class F>
    auto meanwhile(F f) {
        auto result = std::async(std::launch::async, std::move(f));
        EXPECT_TRUE(until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return result.get();
    }

    DbusBuses buses;
    FakeStatusWatcher watcher{buses.session.address()};
    ShellDesk desk;
};

std::string itemName() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

TEST(LinuxSession, TheStatusItemInThePanelSwitchesGesturesAndQuits) {
    SessionDesk session;
    session.desk.statics.version = "1.4.2";
    session.desk.launch();
    ASSERT_TRUE(session.until([&] { return session.watcher.registered() == std::vector<std::string>{itemName()}; }));
    auto& watcher = session.watcher;
    auto rows = session.meanwhile([&] { return watcher.openMenu(itemName()); });
    ASSERT_EQ(rows.size(), 6u);
    const std::vector<Row> expected{{rows[0].id, "Open Kestrilo\u2026", true, false},
                                    {rows[1].id, "Gestures on", true, true, true},
                                    {rows[2].id, "-", false, false},
                                    {rows[3].id, "Quit", true, false},
                                    {rows[4].id, "-", false, false},
                                    {rows[5].id, "Kestrilo 1.4.2", false, false}};
    EXPECT_EQ(rows, expected);
    // The tool tip, and what a host read as the item registered.
    ASSERT_TRUE(session.until([&] { return watcher.firstRead(itemName()).has_value(); }));
    EXPECT_EQ(*watcher.firstRead(itemName()), (FakeStatusWatcher::FirstRead{"Kestrilo", "Kestrilo", 6}));
    GVariant* tip = watcher.itemProperty(itemName(), "ToolTip");
    ASSERT_NE(tip, nullptr);
    const char* tipTitle = nullptr;
    g_variant_get_child(tip, 2, "&s", &tipTitle);
    EXPECT_STREQ(tipTitle, "Kestrilo");
    g_variant_unref(tip);

    // Clicked in the panel: the setting, the diverted buttons and the mark.
    watcher.click(itemName(), "Gestures on");
    ASSERT_TRUE(session.until([&] { return !session.desk.delegate->settings.enabled; }));
    EXPECT_FALSE(session.desk.divert().allowed);
    // Off, the switch still shows its box, empty.
    EXPECT_EQ(watcher.layout(itemName())[1], (Row{rows[1].id, "Gestures on", true, false, true}));
    // Switched on again from the page: the panel's copy follows without
    // the menu being opened.
    auto on = session.desk.delegate->settings;
    on.enabled = true;
    session.desk.onMain([&] { session.desk.delegate->applySettings(on); });
    ASSERT_TRUE(session.until([&] { return watcher.layout(itemName())[1].checked; }));

    // Quit: the shutdown gives every diverted button back; the item leaves.
    ASSERT_TRUE(session.until([&] { return session.desk.mice.hid->mouseState("bolt", 1)->control(0x00C3)->diverted; }));
    session.desk.steps.clear();
    watcher.click(itemName(), "Quit");
    ASSERT_TRUE(session.untilOnMain([&] { return session.desk.count("terminated") == 1; }));
    EXPECT_EQ(session.desk.steps, (std::vector<std::string>{"terminate", "stopEngine", "restoreMice", "terminated"}));
    for (int control : {0x00C3, 0x00C4})
        EXPECT_FALSE(session.desk.mice.hid->mouseState("bolt", 1)->control(control)->diverted) << control;
    session.desk.delegate.reset();
    EXPECT_TRUE(session.untilOnMain([&] { return watcher.ownerOf(itemName()).empty(); }));
}

// A click on the item itself, which some panels (LXQt's) send instead of
// opening the menu, opens the settings as "Open Kestrilo…" does; the middle
// button's does nothing.
TEST(LinuxSession, AClickOnTheItemItselfOpensTheSettings) {
    SessionDesk session({"--background"});
    session.desk.launch();
    ASSERT_TRUE(session.until([&] { return session.watcher.registered() == std::vector<std::string>{itemName()}; }));
    ASSERT_FALSE(session.desk.delegate->settingsWindow);
    EXPECT_TRUE(session.watcher.activate(itemName(), "SecondaryActivate"));
    EXPECT_TRUE(session.watcher.activate(itemName(), "Activate"));
    ASSERT_TRUE(session.until([&] { return session.desk.delegate->settingsWindow != nullptr; }));
    EXPECT_EQ(session.desk.count("showSettings"), 1u);
    EXPECT_EQ(session.desk.presented.size(), 1u);
}

// swaybar draws no dbusmenu and calls ContextMenu for a click: the item is
// asked to show its menu itself. It opens the settings, as the menu's first
// item does, and the page is told that the panel shows no menu, so that it
// offers Quit.
TEST(LinuxSession, APanelThatAsksTheItemForItsMenuGetsTheSettingsWindow) {
    SessionDesk session({"--background"});
    session.desk.launch();
    ASSERT_TRUE(session.until([&] { return session.watcher.registered() == std::vector<std::string>{itemName()}; }));
    const auto presence = [&] { return session.desk.delegate->statusItemPresence(); };
    ASSERT_TRUE(session.until([&] { return presence() == platform::StatusItem::Presence::shown; }));
    ASSERT_FALSE(session.desk.delegate->settingsWindow);
    EXPECT_TRUE(session.watcher.activate(itemName(), "ContextMenu"));
    ASSERT_TRUE(session.until([&] { return session.desk.delegate->settingsWindow != nullptr; }));
    EXPECT_EQ(session.desk.presented.size(), 1u);
    ASSERT_TRUE(session.until([&] { return presence() == platform::StatusItem::Presence::withoutMenu; }));
    std::string status;
    session.desk.onMain([&] { status = json::write(session.desk.delegate->windowApp->hostStatus().toJSON(), json::Layout::Compact).value_or(""); });
    EXPECT_NE(status.find(R"("statusItem":"withoutMenu")"), std::string::npos) << status;
}

// The panel draws the item's pixmap as it is. WCAG's contrast ratio of
// two sRGB greys or colours, from their relative luminance.
double luminance(const double rgb[3]) {
    double channel[3];
    for (int c = 0; c < 3; ++c) {
        const double v = rgb[c] / 255;
        channel[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * channel[0] + 0.7152 * channel[1] + 0.0722 * channel[2];
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// How many pixels of an ARGB pixmap, drawn over a panel of the colour
// 0xRRGGBB, stand at least 3:1 against it.
std::size_t readablePixels(const std::vector<std::uint8_t>& argb, std::uint32_t panel) {
    const double background[3] = {double(panel >> 16 & 0xFF), double(panel >> 8 & 0xFF), double(panel & 0xFF)};
    const double behind = luminance(background);
    std::size_t readable = 0;
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
        const double alpha = argb[i] / 255.0;
        double drawn[3];
        for (int c = 0; c < 3; ++c) drawn[c] = argb[i + 1 + c] * alpha + background[c] * (1 - alpha);
        readable += contrast(luminance(drawn), behind) >= 3;
    }
    return readable;
}

// The tile's own colour: the most frequent colour of the opaque pixels,
// where neither the glyph nor the rounded edge blends into it.
std::array<double, 3> tileColour(const std::vector<std::uint8_t>& argb) {
    std::map<std::uint32_t, std::size_t> counts;
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4)
        if (argb[i] == 0xFF) ++counts[std::uint32_t(argb[i + 1]) << 16 | argb[i + 2] << 8 | argb[i + 3]];
    if (counts.empty()) return {};
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    return {double(most >> 16 & 0xFF), double(most >> 8 & 0xFF), double(most & 0xFF)};
}

// The item's IconPixmaps as a panel reads them: ARGB, by their side.
std::map<int, std::vector<std::uint8_t>> exportedIcons(const FakeStatusWatcher& watcher) {
    GVariant* pixmaps = watcher.itemProperty(itemName(), "IconPixmap");
    if (!pixmaps) return {};
    std::map<int, std::vector<std::uint8_t>> icons;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        EXPECT_EQ(width, height) << "a square picture";
        EXPECT_EQ(size, static_cast<gsize>(width) * height * 4);
        EXPECT_FALSE(icons.contains(width)) << "one picture a size";
        icons[width].assign(data, data + size);
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
    return icons;
}

// The colour scheme describes application windows, not the panel: Xfce's
// default panel is light under a dark scheme, and many a dark panel sits
// under a light one. So the icon reads on both whatever the user prefers,
// also when the portal answers only after the item is on the panel.
TEST(LinuxSession, TheTrayIconReadsOnTheLightAndTheDarkPanelUnderEveryPreference) {
    // Light and dark panels as they come: Adwaita's light and dark (Xfce's
    // own dark theme is #353535), black and white.
    const std::uint32_t panels[] = {0xF6F5F4, 0xFFFFFF, 0x353535, 0x000000, 0x2B2B2B};
    // The sizes panels draw the item at (gtk-sni-tray's 28 px scales the
    // nearest), each with the logo's own ink: what must still be seen of it.
    const std::vector<int> sides{16, MenuBarLogo::side, 22, 24, 32, 48};
    std::map<int, std::size_t> ink;
    for (int side : sides) {
        const auto logo = MenuBarLogo::draw(side);
        for (std::size_t i = 3; i < logo.rgba.size(); i += 4) ink[side] += logo.rgba[i] >= 128;
        ASSERT_GT(ink[side], static_cast<std::size_t>(side)) << side;
    }

    struct Case {
        const char* name;
        std::optional<std::uint32_t> scheme;  // the portal's color-scheme; nothing: no portal
        FakeSettingsPortal::Answer answer = FakeSettingsPortal::Answer::atOnce;
    };
    const std::vector<Case> cases{
        {"no portal", std::nullopt},
        {"no preference", 0},
        {"prefers dark", 1},
        {"prefers light", 2},
        {"prefers dark, told late", 1, FakeSettingsPortal::Answer::whenTold},
        {"prefers light, told late", 2, FakeSettingsPortal::Answer::whenTold},
    };
    std::optional<std::map<int, std::vector<std::uint8_t>>> first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionDesk session;
        std::optional<FakeSettingsPortal> portal;
        if (c.scheme) portal.emplace(session.buses.session.address(), *c.scheme, c.answer);
        session.desk.launch();
        ASSERT_TRUE(session.until([&] { return session.watcher.registered() == std::vector<std::string>{itemName()}; }));
        const auto registered = exportedIcons(session.watcher);
        if (portal) portal->answerHeld();
        // A round trip through the item's bus thread and the main loop, after
        // which a portal's answer has been taken in.
        EXPECT_FALSE(session.meanwhile([&] { return session.watcher.openMenu(itemName()); }).empty());
        const auto icons = exportedIcons(session.watcher);
        EXPECT_EQ(icons, registered) << "the picture changed after the panel showed it";
        std::vector<int> exported;
        for (const auto& [side, argb] : icons) exported.push_back(side);
        std::ranges::sort(exported);
        ASSERT_EQ(exported, (std::vector<int>{16, 18, 22, 24, 32, 48}));
        for (const auto& [side, argb] : icons) {
            SCOPED_TRACE(fmt::format("{} px", side));
            const auto tile = tileColour(argb);
            for (const auto panel : panels) {
                SCOPED_TRACE(fmt::format("panel #{:06X}", panel));
                const double background[3] = {double(panel >> 16 & 0xFF), double(panel >> 8 & 0xFF),
                                              double(panel & 0xFF)};
                // The tile's outline is seen, and so is the glyph on it.
                EXPECT_GE(contrast(luminance(tile.data()), luminance(background)), 3.0);
                EXPECT_GE(readablePixels(argb, panel), ink[side]);
            }
            const double white[3] = {255, 255, 255};
            EXPECT_GE(contrast(luminance(tile.data()), luminance(white)), 3.0) << "the white glyph on its tile";
        }
        // One picture for every preference.
        if (!first) first = icons;
        EXPECT_EQ(icons, *first);
    }
}

// A portal that has not answered yet delays neither the item nor its menu.
TEST(LinuxSession, TheTrayIconIsOnThePanelWhileThePortalKeepsItsAnswer) {
    SessionDesk session;
    FakeSettingsPortal portal(session.buses.session.address(), 1, FakeSettingsPortal::Answer::whenTold);
    session.desk.launch();
    ASSERT_TRUE(session.until([&] { return session.watcher.registered() == std::vector<std::string>{itemName()}; }));
    auto rows = session.meanwhile([&] { return session.watcher.openMenu(itemName()); });
    EXPECT_FALSE(rows.empty());
    EXPECT_FALSE(exportedIcons(session.watcher).empty());
}

TEST(LinuxSession, ChooseAProgramAnsweredByThePortalReachesThePage) {
    SessionDesk session;
    FakeFilePortal portal(session.buses.session.address());
    auto& desk = session.desk;
    desk.launch();
    desk.onMain([&] { desk.delegate->showSettings(); });
    ASSERT_FALSE(desk.presented.empty());
    auto page = session.meanwhile([address = desk.presented.back()] {
        auto client = std::make_unique<PageClient>(address);
        client->connect();
        return client;
    });
    // The page's opening messages, then the pick.
    auto receiveUntil = [&](const std::string& type) {
        for (int i = 0; i < 30; ++i) {
            auto message = session.meanwhile([&] { return page->receive(); });
            if (!message) return std::string();
            if (message->find("\"type\":\"" + type + "\"") != std::string::npos) return *message;
        }
        return std::string();
    };
    portal.answerWith("/usr/bin/gimp");
    page->send(R"({"type":"pickProgram"})");
    EXPECT_EQ(receiveUntil("picked"), R"({"type":"picked","path":"/usr/bin/gimp"})");
    portal.answerWith(std::nullopt);
    page->send(R"({"type":"pickProgram"})");
    EXPECT_EQ(receiveUntil("picked"), R"({"type":"picked","path":null})");
    ASSERT_EQ(portal.asked().size(), 2u);
    EXPECT_EQ(portal.asked()[0].title, "Choose a program");
}

TEST(LinuxSession, TheMoveOfferIsAnsweredThroughTheNotification) {
    struct Case {
        const char* name;
        bool accept;
    };
    for (const auto& c : {Case{"moved", true}, Case{"dismissed", false}}) {
        SCOPED_TRACE(c.name);
        MoveToApplications::declined().clear();
        DbusBuses buses;
        TemporaryFolder root;
        ScopedEnvironment data{"KESTRILO_DATA", (root.path() / "data").string()};
        ScopedEnvironment config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
        const auto downloaded = root.path() / "Downloads" / "Kestrilo.app";
        const auto installed = root.path() / "home" / "Applications" / "Kestrilo.app";
        writeFile(downloaded / "Contents" / "MacOS" / "Kestrilo", "new program");
        auto loop = platform::RunLoop::create("main");
        platform::SimDesktop sim;
        auto desktop = DbusDesktop::open(sim, sessionOn(buses, loop));
        ASSERT_TRUE(desktop);
        FakeNotificationServer server(buses.session.address());

        MoveToApplications::Setup setup;
        setup.bundlePath = downloaded;
        setup.installedPath = installed;
        setup.trash = root.path() / "Trash";
        setup.alerts = &(*desktop)->alerts();
        std::vector<std::vector<std::string>> spawned;
        setup.spawn = [&](const std::vector<std::string>& arguments) -> std::expected<pid_t, platform::Error> {
            spawned.push_back(arguments);
            return 99999;
        };
        setup.pid = ::getpid();
        std::thread user([&] {
            if (!eventually([&] { return !server.shown().empty(); })) return;
            const auto shown = server.shown()[0];
            if (c.accept) {
                server.invoke(shown.id, "0");
            } else {
                server.dismiss(shown.id);
            }
        });
        const bool quits = MoveToApplications::offer(setup);
        user.join();
        ASSERT_EQ(server.shown().size(), 1u);
        EXPECT_EQ(server.shown()[0].summary, "Move Kestrilo to Applications?");
        // With the program's icon beside it, as the battery card has.
        ASSERT_TRUE(server.shown()[0].image);
        EXPECT_EQ(server.shown()[0].image->width, BatteryAlerts::noticeIconPixels);
        EXPECT_EQ(server.shown()[0].image->rgba, MenuBarLogo::icon(BatteryAlerts::noticeIconPixels).rgba);
        EXPECT_EQ(quits, c.accept);
        EXPECT_EQ(readFile(installed / "Contents" / "MacOS" / "Kestrilo").has_value(), c.accept);
        EXPECT_TRUE(std::filesystem::exists(downloaded)) << "the started copy stays";
        EXPECT_EQ(spawned.size(), c.accept ? 1u : 0u);
    }
}

MouseInfo mouse(std::string id, std::string name, std::int64_t battery, bool charging = false) {
    MouseInfo m(std::move(id), std::move(name), "Bolt");
    m.online = true;
    m.battery = battery;
    m.charging = charging;
    return m;
}

TEST(LinuxSession, TheLowBatteryCardIsOneNotificationReplacedAndWithdrawnOnCharging) {
    DbusBuses buses;
    TemporaryFolder root;
    ScopedEnvironment data{"KESTRILO_DATA", (root.path() / "data").string()};
    auto clock = std::make_shared<platform::ManualClock>();
    auto loop = platform::RunLoop::create("main", clock);
    platform::SimDesktop sim;
    auto desktop = DbusDesktop::open(sim, sessionOn(buses, loop));
    ASSERT_TRUE(desktop);
    FakeNotificationServer server(buses.session.address());
    bool fullscreen = false;
    auto alerts = BatteryAlerts::create(BatteryAlerts::Environment{
        .panel = {.loop = loop,
                  .pointer = [] { return platform::Point{10, 10}; },
                  .screens = [] { return std::vector<BatteryAlertPanel::Screen>{{{0, 0, 800, 600}, {0, 0, 800, 600}}}; }},
        .isFrontFullscreen = [&] { return fullscreen; },
        .publishedMice = [] { return std::nullopt; },
        .notices = &(*desktop)->notices()});

    alerts->alertBattery({mouse("a", "MX Master 3S", 19)});
    alerts->alertBattery({mouse("a", "MX Master 3S", 19)});
    ASSERT_TRUE(eventually([&] { return server.shown().size() == 1; }));
    // Behind a full-screen application the lower level waits, then replaces
    // the first notification.
    fullscreen = true;
    alerts->alertBattery({mouse("a", "MX Master 3S", 9)});
    clock->advance(std::chrono::seconds(15));
    loop->runUntilIdle();
    EXPECT_EQ(server.shown().size(), 1u);
    fullscreen = false;
    clock->advance(std::chrono::seconds(15));
    loop->runUntilIdle();
    ASSERT_TRUE(eventually([&] { return server.shown().size() == 2; }));
    const auto shown = server.shown();
    EXPECT_EQ(shown[0].summary, "MX Master 3S");
    EXPECT_EQ(shown[0].body, "19% battery left");
    EXPECT_EQ(shown[1].body, "9% battery left");
    EXPECT_EQ(shown[1].replaces, shown[0].id);
    EXPECT_EQ(server.onScreen(), std::set<std::uint32_t>{shown[0].id});
    EXPECT_EQ(shown[1].timeout, 4450);
    // The servers show a notification's picture in an icon's square slot:
    // the program's icon goes there, not the wide card they would shrink
    // into a sliver.
    for (const auto& notification : shown) {
        ASSERT_TRUE(notification.image);
        const auto& picture = *notification.image;
        EXPECT_EQ(picture.width, picture.height);
        EXPECT_GE(picture.width, 32);
        EXPECT_LE(picture.width, 128);
        EXPECT_EQ(picture, MenuBarLogo::icon(picture.width));
    }

    // Charging takes it back; still charging does nothing more.
    alerts->alertBattery({mouse("a", "MX Master 3S", 9, true)});
    alerts->alertBattery({mouse("a", "MX Master 3S", 10, true)});
    ASSERT_TRUE(eventually([&] { return !server.closed().empty(); }));
    EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{shown[0].id});
}

}  // namespace
}  // namespace kestrilo::testing
