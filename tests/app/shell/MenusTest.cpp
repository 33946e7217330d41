// The status item with its menu, the main menu, and the logo drawn for it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "app/shell/BatteryCard.h"
#include "app/shell/MenuBarLogo.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/SourceRoot.h"

namespace kestrilo::testing {
namespace {

// Launches a ShellDesk, reads the status item and the menus its simulated desktop holds, then
// chooses items or types keys and checks who took the action and which settings, steps or mouse
// state followed. A menu is flattened into plain rows, so that a whole menu is compared in order
// with a list written in the test. The logo tests need no desk: they probe single pixels, compare
// the PNG with the copies kept in the source tree, and draw from several threads at once against
// pictures drawn beforehand.
struct ItemRow {
    std::string title;  // empty: a separator
    std::string action;
    std::string key;
    bool enabled = true;
};

// A separator becomes three empty strings and enabled = false, whatever the item itself holds.
// Expected separators must therefore spell out the false, as ItemRow's default is true.
std::vector<ItemRow> rows(const platform::Menu& menu) {
    std::vector<ItemRow> out;
    for (const auto& item : menu.items) {
        if (item->separator) {
            out.push_back({"", "", "", false});
        } else {
            out.push_back({item->title, item->action, item->keyEquivalent, item->enabled});
        }
    }
    return out;
}

void expectRows(const platform::Menu& menu, const std::vector<ItemRow>& expected) {
    const auto actual = rows(menu);
    // A wrong count leaves this helper before the loop can index past the end of expected. It ends
    // only the helper: the calling test carries on with its next line.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(actual[i].title, expected[i].title);
        EXPECT_EQ(actual[i].action, expected[i].action);
        EXPECT_EQ(actual[i].key, expected[i].key);
        EXPECT_EQ(actual[i].enabled, expected[i].enabled);
    }
}

TEST(Menus, TheStatusItemAndBothMenusHoldTheirItemsInOrder) {
    ShellDesk desk;
    desk.statics.version = "1.4.2";
    desk.launch();
    auto items = desk.desktop.menus().statusItems();
    ASSERT_EQ(items.size(), 1u);
    const auto& status = *items[0];
    EXPECT_EQ(status.toolTip, "Kestrilo");
    EXPECT_EQ(status.accessibilityDescription, "Kestrilo");
    EXPECT_TRUE(status.imageIsTemplate);
    EXPECT_EQ(status.length, platform::StatusItem::squareLength);
    EXPECT_EQ(status.image, MenuBarLogo::draw(18));
    ASSERT_TRUE(status.menu);
    // Rows of three values take enabled = true from ItemRow. The version row has no action and is
    // disabled, so it is there to be read only.
    expectRows(*status.menu, {{"Open Kestrilo\u2026", "showSettings:", ""},
                              {"Gestures on", "toggleEnabled:", ""},
                              {"", "", "", false},
                              {"Quit", "terminate:", "q"},
                              {"", "", "", false},
                              {"Kestrilo 1.4.2", "", "", false}});
    EXPECT_FALSE(status.menu->item("Quit")->target) << "Quit goes to the application";

    auto main = desk.desktop.menus().mainMenu();
    ASSERT_TRUE(main);
    ASSERT_EQ(main->items.size(), 3u);
    expectRows(*main->item("Kestrilo")->submenu, {{"About Kestrilo", "orderFrontStandardAboutPanel:", ""},
                                                  {"", "", "", false},
                                                  {"Hide Kestrilo", "hide:", "h"},
                                                  {"", "", "", false},
                                                  {"Quit Kestrilo", "terminate:", "q"}});
    EXPECT_EQ(main->item("Edit")->submenu->title, "Edit");
    // The case of the key tells these two apart: "z" is undo: and "Z" is redo:, which the key
    // window test further down types.
    expectRows(*main->item("Edit")->submenu, {{"Undo", "undo:", "z"},
                                              {"Redo", "redo:", "Z"},
                                              {"", "", "", false},
                                              {"Cut", "cut:", "x"},
                                              {"Copy", "copy:", "c"},
                                              {"Paste", "paste:", "v"},
                                              {"Select All", "selectAll:", "a"}});
    expectRows(*main->item("Window")->submenu, {{"Minimize", "performMiniaturize:", "m"}, {"Close", "performClose:", "w"}});
    // Without a target an action is offered to the key window first and then to the application,
    // so a target set here would keep Copy or Paste from reaching the settings page.
    for (const auto& top : main->items)
        for (const auto& item : top->submenu->items) EXPECT_FALSE(item->target) << item->title << " has a target";
}

TEST(Menus, TheCheckMarkFollowsTheSettingsWhenTheMenuOpens) {
    ShellDesk desk;
    desk.launch();
    auto& bar = desk.desktop.menus();
    EXPECT_TRUE(desk.delegate->enabledItem->checked);
    // Switched off by the page: the road updates the mark.
    auto off = desk.delegate->settings;
    off.enabled = false;
    desk.onMain([&] { desk.delegate->applySettings(off); });
    EXPECT_FALSE(desk.delegate->enabledItem->checked);
    // Changed without the mark (a sync pull applied elsewhere): opening the menu refreshes it.
    desk.delegate->settings.enabled = true;
    // The field was written directly and the mark was last seen off, so finding it on below shows
    // that opening the menu read the settings again.
    auto menu = bar.openStatusMenu();
    ASSERT_TRUE(menu);
    EXPECT_TRUE((*menu)->item("Gestures on")->checked);

    // Choosing the item switches gestures.
    EXPECT_EQ(bar.choose(*menu, "Gestures on"), "target");
    desk.settle();
    EXPECT_FALSE(desk.delegate->settings.enabled);
    EXPECT_FALSE((*menu)->item("Gestures on")->checked);
    // The switch reaches further than the mark: with gestures off the mice's controls may not be
    // diverted either.
    EXPECT_FALSE(desk.divert().allowed);
    // The version cannot be chosen, nor a separator.
    EXPECT_FALSE(bar.choose(*menu, "Kestrilo 0.0.0"));
    EXPECT_FALSE(bar.choose(*menu, ""));
    // Forgets the steps recorded up to here, so that the comparison below holds just what choosing
    // the item causes.
    desk.steps.clear();
    EXPECT_EQ(bar.choose(*menu, "Open Kestrilo\u2026"), "target");
    EXPECT_EQ(desk.steps, std::vector<std::string>{"showSettings"});
}

TEST(Menus, QuitEndsThroughTheShutdown) {
    ShellDesk desk;
    desk.launch();
    // The diverted control is what quitting has to undo. Without this check the last line would
    // also pass for a mouse that was never diverted.
    ASSERT_TRUE(desk.mice.hid->mouseState("bolt", 1)->control(0x00C3)->diverted);
    auto menu = desk.desktop.menus().openStatusMenu();
    ASSERT_TRUE(menu);
    desk.steps.clear();
    EXPECT_EQ(desk.desktop.menus().choose(*menu, "Quit"), "application");
    desk.loop->runUntilIdle();
    // The order matters: the engine stops first, and the mice get their controls back before the
    // program reports its end.
    EXPECT_EQ(desk.steps, (std::vector<std::string>{"terminate", "stopEngine", "restoreMice", "terminated"}));
    EXPECT_FALSE(desk.mice.hid->mouseState("bolt", 1)->control(0x00C3)->diverted);
}

TEST(Menus, EditingKeysGoToTheKeyWindowWhileTheApplicationIsRegular) {
    ShellDesk desk;
    desk.launch();
    auto& bar = desk.desktop.menus();
    std::vector<std::string> received;
    // The settings page's web view: the editing commands only.
    bar.setKeyWindowResponder([&](std::string_view action) {
        // Recorded before the answer is given, so received also lists the actions this window
        // refuses. Returning true takes the action, false passes it on.
        received.emplace_back(action);
        return action == "copy:" || action == "paste:" || action == "redo:";
    });
    // An accessory application shows no main menu: its keys do nothing.
    bar.setActivationPolicy(platform::ActivationPolicy::accessory);
    // received is compared whole at the end and holds "copy:" once, so this key did not even reach
    // the responder.
    EXPECT_FALSE(bar.typeKeyEquivalent("c"));
    bar.setActivationPolicy(platform::ActivationPolicy::regular);
    EXPECT_EQ(bar.typeKeyEquivalent("c"), "key window");
    EXPECT_EQ(bar.typeKeyEquivalent("v"), "key window");
    EXPECT_EQ(bar.typeKeyEquivalent("Z"), "key window");
    // The window refuses performMiniaturize: and the application does not take it either, unlike
    // hide: below, which the window refuses and the application carries out.
    EXPECT_EQ(bar.typeKeyEquivalent("m"), "unhandled");
    EXPECT_EQ(bar.chooseInMainMenu({"Kestrilo", "About Kestrilo"}), "application");
    EXPECT_EQ(bar.aboutPanelCount(), 1);
    EXPECT_EQ(bar.typeKeyEquivalent("h"), "application");
    EXPECT_EQ(received, (std::vector<std::string>{"copy:", "paste:", "redo:", "performMiniaturize:",
                                                  "orderFrontStandardAboutPanel:", "hide:"}));
    EXPECT_TRUE(bar.hidden());
}

TEST(MenuBarLogo, DrawsTheMouseAndItsArcOnTheGrid) {
    const auto image = MenuBarLogo::draw(32);  // one pixel a unit
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.rgba.size(), 32u * 32 * 4);
    // Four bytes a pixel, row after row, alpha last: for (6, 16) that is (16 * 32 + 6) * 4 + 3 =
    // 2075. The size check above keeps these indices inside the buffer.
    const auto alpha = [&](int x, int y) { return image.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4 + 3]; };
    const auto black = [&](int x, int y) {
        const auto* p = &image.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4];
        return p[0] == 0 && p[1] == 0 && p[2] == 0;
    };
    struct Spot {
        const char* what;
        int x, y;
        bool drawn;
    };
    // Read along y = 16, the spots cross the whole picture: drawn at x = 6, 20 and 26, empty at 23
    // and 30.
    for (const auto& s : std::vector<Spot>{{"the body's left side", 6, 16, true},
                                           {"the body's right side", 20, 16, true},
                                           {"the body's top", 13, 4, true},
                                           {"the body's bottom", 13, 27, true},
                                           {"the divide", 13, 8, true},
                                           {"inside the body, below the divide", 13, 18, false},
                                           {"the arc's bulge", 26, 16, true},
                                           {"between body and arc", 23, 16, false},
                                           {"the top left corner", 1, 1, false},
                                           {"right of the arc", 30, 16, false}}) {
        SCOPED_TRACE(s.what);
        // Edges are smoothed, so a pixel counts as drawn once it is more than half opaque.
        EXPECT_EQ(alpha(s.x, s.y) > 128, s.drawn);
        if (s.drawn) EXPECT_TRUE(black(s.x, s.y));
    }
    // The PNG of the same drawing, 18 points across.
    const auto png = MenuBarLogo::png(18);
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    // Width and height are four bytes each with the highest first, from offsets 16 and 20, so 18
    // sits in the last byte of each, at 19 and 23.
    EXPECT_EQ(static_cast<unsigned char>((*png)[19]), 18);  // IHDR width
    EXPECT_EQ(static_cast<unsigned char>((*png)[23]), 18);  // IHDR height

    // The copies shown in the README and on the page are this drawing.
    const std::string source = sourceRoot();
    EXPECT_EQ(readFile(source + "/docs/images/menu-bar-logo.png"), MenuBarLogo::png(72))
        << "run build/tools/kestrilo-logo docs/images/menu-bar-logo.png 72";
    EXPECT_EQ(readFile(source + "/resources/wwwroot/assets/menu-bar-logo.png"), MenuBarLogo::png(36))
        << "run build/tools/kestrilo-logo resources/wwwroot/assets/menu-bar-logo.png 36";
}

// The desktop entry's icons are drawn on a global queue while the main
// thread draws the status item's logo, and a low-battery card may be drawn
// meanwhile: drawn on several threads at once, each picture is the one drawn
// alone, and Cairo is entered by one thread at a time (which the
// ThreadSanitizer build checks).
TEST(MenuBarLogo, DrawnOnSeveralThreadsAtOnceEachPictureIsTheOneDrawnAlone) {
    // The three references are drawn before any thread starts, so nothing can disturb them.
    const auto logo = MenuBarLogo::draw(18);
    const auto icon = MenuBarLogo::iconPng(64);
    const BatteryCard card("MX Master 3S", 8);
    const auto cardPng = card.png();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(cardPng);
    // Two threads for each picture: 0 and 3 draw the logo, 1 and 4 the icon, 2 and 5 the card,
    // both from the same card object.
    constexpr int threads = 6;
    std::atomic<int> different = 0;
    std::latch ready(threads);
    {
        std::vector<std::jthread> drawing;
        for (int t = 0; t < threads; ++t) {
            drawing.emplace_back([&, t] {
                // Holds each thread until all six have arrived, so that a thread started early
                // does not finish its ten drawings alone.
                ready.arrive_and_wait();
                for (int i = 0; i < 10; ++i) {
                    const bool same = t % 3 == 0   ? MenuBarLogo::draw(18) == logo
                                      : t % 3 == 1 ? MenuBarLogo::iconPng(64) == icon
                                                   : card.png() == cardPng;
                    // Mismatches are only counted here. The closing brace below joins the threads,
                    // so the total is final when it is compared.
                    different += !same;
                }
            });
        }
    }
    EXPECT_EQ(different, 0);
}

}  // namespace
}  // namespace kestrilo::testing
