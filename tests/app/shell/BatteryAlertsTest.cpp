// The low-battery flow on ManualClock, the panel's frames and keyframes, and
// the card drawn to a PNG (kept beside the test program as an artifact).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/shell/BatteryAlerts.h"
#include "app/shell/CairoLock.h"
#include "platform/runtime/ManualClock.h"
#include "platform/ControlCommands.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::Point;
using platform::Rect;

MouseInfo mouse(std::string id, std::string name, std::optional<std::int64_t> battery, bool charging = false) {
    MouseInfo m(std::move(id), std::move(name), "Bolt");
    m.online = true;
    m.battery = battery;
    m.charging = charging;
    return m;
}

class BatteryAlertsTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    testing::ScopedEnvironment log{"KESTRILO_DATA", (root / "data").string()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create("main", clock);
    bool fullscreen = false;
    Point pointer{100, 100};
    std::vector<BatteryAlertPanel::Screen> screens = {{{0, 0, 1512, 982}, {0, 0, 1512, 982}},
                                                      {{1512, 0, 1920, 1080}, {1512, 0, 1920, 1080}}};
    std::optional<std::vector<MouseInfo>> published;
    std::shared_ptr<BatteryAlerts> alerts = BatteryAlerts::create(BatteryAlerts::Environment{
        .panel = {.loop = loop, .pointer = [this] { return pointer; }, .screens = [this] { return screens; }},
        .isFrontFullscreen = [this] { return fullscreen; },
        .publishedMice = [this] { return published; }});

    void advance(platform::Duration by) {
        clock->advance(by);
        loop->runUntilIdle();
    }
    std::vector<std::string> logged() const { return testing::diagMessages(root / "data"); }
    std::optional<std::string> shownName() const {
        if (!alerts->batteryAlert || !alerts->batteryAlert->visible()) return std::nullopt;
        return alerts->batteryAlert->card.name() + " " + alerts->batteryAlert->card.detail();
    }
};

TEST_F(BatteryAlertsTest, OfTwoMiceDueOnlyTheLowestIsShown) {
    // Of the two lowest, the first in the list.
    alerts->alertBattery({mouse("a", "MX Anywhere 3", 10), mouse("b", "MX Master 3S", 5), mouse("c", "MX Master 3", 5)});
    EXPECT_EQ(shownName(), "MX Master 3S 5% battery left");
    EXPECT_THAT(logged(), ElementsAre("battery: alert MX Master 3S 5%"));
    // Nothing new is due: the card stays, nothing is logged.
    alerts->alertBattery({mouse("a", "MX Anywhere 3", 10), mouse("b", "MX Master 3S", 5), mouse("c", "MX Master 3", 5)});
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(BatteryAlertsTest, HeldBehindAFullScreenApplicationAndShownWithin15SecondsOfItsLeaving) {
    fullscreen = true;
    alerts->alertBattery({mouse("a", "MX Master 3S", 9)});
    EXPECT_FALSE(shownName());
    ASSERT_TRUE(alerts->pendingAlert);
    EXPECT_TRUE(alerts->pendingCheck);
    advance(15s);
    EXPECT_FALSE(shownName()) << "still full screen at the first tick";
    // A newer due alert replaces the held one; one timer all the same.
    auto timer = alerts->pendingCheck;
    alerts->alertBattery({mouse("a", "MX Master 3S", 4)});
    EXPECT_EQ(alerts->pendingCheck, timer);
    EXPECT_EQ(alerts->pendingAlert->battery, 4);

    fullscreen = false;
    advance(14s);
    EXPECT_FALSE(shownName());
    advance(1s);
    EXPECT_EQ(shownName(), "MX Master 3S 4% battery left");
    EXPECT_FALSE(alerts->pendingAlert);
    EXPECT_FALSE(alerts->pendingCheck);
    EXPECT_THAT(logged(), ElementsAre("battery: alert deferred (fullscreen)", "battery: alert deferred (fullscreen)",
                                      "battery: alert MX Master 3S 4%"));
}

TEST_F(BatteryAlertsTest, ChargingDropsTheHeldAlert) {
    fullscreen = true;
    alerts->alertBattery({mouse("a", "MX Master 3S", 9)});
    alerts->alertBattery({mouse("a", "MX Master 3S", 9, true)});
    EXPECT_FALSE(alerts->pendingAlert);
    EXPECT_FALSE(alerts->pendingCheck);
    fullscreen = false;
    advance(30s);
    EXPECT_FALSE(alerts->batteryAlert);
}

TEST_F(BatteryAlertsTest, ThePreviewWithAndWithoutMice) {
    alerts->previewBatteryAlert();
    EXPECT_EQ(shownName(), "MX Master 3S 15% battery left");
    EXPECT_EQ(alerts->batteryAlert->card.glyph().barColor, BatteryCard::warn);

    auto offline = mouse("a", "Offline One", 50);
    offline.online = false;
    published = std::vector<MouseInfo>{offline, mouse("b", "No Level", std::nullopt), mouse("c", "MX Anywhere 3S", 72)};
    alerts->previewBatteryAlert();
    EXPECT_EQ(shownName(), "MX Anywhere 3S 72% battery left");
    EXPECT_THAT(logged(), ElementsAre("battery: preview MX Master 3S 15%", "battery: preview MX Anywhere 3S 72%"));
}

TEST_F(BatteryAlertsTest, APanelFadesInRisesHoldsFadesOutAndCloses) {
    alerts->showBatteryAlert("MX Master 3S", 15);
    auto panel = alerts->batteryAlert;
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->canBecomeKey());
    EXPECT_FALSE(panel->canBecomeMain());
    EXPECT_TRUE(panel->ignoresMouseEvents());
    struct Keyframe {
        platform::Duration at;
        double alpha;
        double originY;
        bool visible;
    };
    const Keyframe keyframes[] = {
        {0ms, 0, 22, true},
        {75ms, 0.6846, 22 + 6 * 0.6846, true},  // the ease-out curve half way
        {150ms, 1, 28, true},
        {4150ms, 1, 28, true},                  // the fade-out starts
        {4300ms, 1 - 0.3154, 28, true},         // the ease-in curve half way
    };
    platform::Duration elapsed{};
    for (const auto& k : keyframes) {
        advance(k.at - elapsed);
        elapsed = k.at;
        SCOPED_TRACE(std::chrono::duration<double>(k.at).count());
        EXPECT_NEAR(panel->cardAlpha(), k.alpha, 1e-3);
        EXPECT_NEAR(panel->cardOrigin().y, k.originY, 1e-2);
        EXPECT_EQ(panel->cardOrigin().x, 28);
        EXPECT_EQ(panel->visible(), k.visible);
    }
    advance(150ms);
    EXPECT_TRUE(panel->closed());
    EXPECT_FALSE(alerts->batteryAlert);
}

TEST_F(BatteryAlertsTest, ThePanelStandsOnTheScreenUnderThePointer) {
    struct Row {
        const char* name;
        Point pointer;
        bool noScreens;
        Rect frame;
    };
    const Row rows[] = {
        // Centred, rounded; its lower edge 44 points above the visible bottom.
        {"mainScreen", {100, 100}, false, {558, 982 - 44 - 132, 396, 132}},
        {"secondScreen", {2000, 500}, false, {2274, 1080 - 44 - 132, 396, 132}},
        {"offEveryScreen", {-50, -50}, false, {558, 982 - 44 - 132, 396, 132}},
        {"noScreen", {100, 100}, true, {0, 0, 396, 132}},
    };
    for (const auto& row : rows) {
        pointer = row.pointer;
        if (row.noScreens) screens.clear();
        alerts->showBatteryAlert("MX Master 3S", 15);
        EXPECT_EQ(alerts->batteryAlert->frame(), row.frame) << row.name;
    }
    screens = {{{0, 0, 1513, 982}, {0, 0, 1513, 982}}};
    alerts->showBatteryAlert("MX Master 3S", 15);
    EXPECT_EQ(alerts->batteryAlert->frame().x, 559) << "half a point rounds away from zero";
}

TEST_F(BatteryAlertsTest, ASecondCardReplacesTheFirstWhoseLateFadeOutLeavesItAlone) {
    alerts->previewBatteryAlert();
    auto first = alerts->batteryAlert;
    advance(1s);
    alerts->previewBatteryAlert();
    auto second = alerts->batteryAlert;
    EXPECT_TRUE(first->closed());
    EXPECT_NE(first, second);
    advance(3500ms);  // past the first card's fade-out and close
    EXPECT_EQ(alerts->batteryAlert, second);
    EXPECT_TRUE(second->visible());
    advance(1s);
    EXPECT_TRUE(second->closed());
    EXPECT_FALSE(alerts->batteryAlert);
}

TEST(BatteryCardTest, TheGlyphsLevelBar) {
    struct Row {
        std::int64_t level;
        double width;
        bool red;
    };
    const Row rows[] = {{15, 4.5, false}, {11, 3.3, false}, {10, 3, true}, {5, 2, true},
                        {0, 2, true},     {-3, 2, true},    {100, 30, false}, {150, 30, false}};
    for (const auto& row : rows) {
        auto glyph = BatteryCard("M", row.level).glyph();
        EXPECT_NEAR(glyph.bar.width, row.width, 1e-9) << row.level;
        EXPECT_EQ(glyph.barColor, row.red ? BatteryCard::bad : BatteryCard::warn) << row.level;
        EXPECT_EQ(glyph.body, (Rect{18, 28, 38, 20}));
        EXPECT_EQ(glyph.bar.x, 22);
        EXPECT_EQ(glyph.bar.height, 12);
        EXPECT_EQ(glyph.terminalClip, (Rect{57.5, 34, 3, 8}));
    }
}

TEST(BatteryCardTest, TheLabelsAreCentredAsAPair) {
    auto labels = BatteryCard::layout(19, 16);
    EXPECT_EQ(labels.detail, (Rect{76.5, 20, 245.5, 16}));  // (76 - 19 - 2 - 16) / 2 = 19.5, rounded up
    EXPECT_EQ(labels.name, (Rect{76.5, 38, 245.5, 19}));
}

// The pixel at a point of the card (y upwards) in a PNG drawn at scale 2.
struct Pixel {
    int red, green, blue, alpha;
};
Pixel pixelAt(const std::string& png, double x, double y, double canvasHeight) {
    struct Reader {
        const std::string* bytes;
        std::size_t at = 0;
    } reader{&png};
    const CairoLock lock;
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &reader);
    Pixel pixel{-1, -1, -1, -1};
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        const int px = static_cast<int>(x * 2);
        const int py = static_cast<int>((canvasHeight - y) * 2);
        const auto* row = cairo_image_surface_get_data(surface) + py * cairo_image_surface_get_stride(surface);
        std::uint32_t argb;
        std::memcpy(&argb, row + px * 4, 4);
        pixel = {static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                 static_cast<int>(argb & 0xFF), static_cast<int>(argb >> 24)};
    }
    cairo_surface_destroy(surface);
    return pixel;
}

void expectColor(const Pixel& p, int red, int green, int blue, const char* what) {
    EXPECT_NEAR(p.red, red, 2) << what;
    EXPECT_NEAR(p.green, green, 2) << what;
    EXPECT_NEAR(p.blue, blue, 2) << what;
}

TEST(BatteryCardTest, TheCardIsDrawnToAPng) {
    const auto artifacts = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    std::filesystem::create_directories(artifacts);
    for (auto [level, red] : {std::pair{42, false}, std::pair{7, true}}) {
        BatteryCard card("MX Master 3S with a name far too long to fit on the card", level);
        auto png = card.png();
        ASSERT_TRUE(png) << png.error().message;
        ASSERT_GT(png->size(), 8u);
        EXPECT_EQ(png->substr(1, 3), "PNG");
        std::ofstream(artifacts / ("battery-card-" + std::to_string(level) + ".png"), std::ios::binary) << *png;

        // The level bar's colour in its middle, the background to the right of the texts.
        const auto bar = card.glyph().bar;
        const Pixel barPixel = pixelAt(*png, bar.x + 1, bar.y + bar.height / 2, BatteryCard::height);
        if (red) {
            expectColor(barPixel, 236, 109, 109, "bad bar");
        } else {
            expectColor(barPixel, 224, 165, 74, "warn bar");
        }
        // bg with 4.5 % white over it.
        expectColor(pixelAt(*png, 330, 8, BatteryCard::height), 28, 28, 29, "background");
        EXPECT_EQ(pixelAt(*png, 0.2, 0.2, BatteryCard::height).alpha, 0) << "the rounded corner is clear";
    }
}

TEST_F(BatteryAlertsTest, TheControlCommandDumpsThePanelAndItsPicture) {
    platform::ControlCommands commands;
    auto registered = alerts->registerCommands(commands, root.path());
    auto run = [&](const char* name) {
        nlohmann::json request{{"command", name}}, line;
        commands.dispatch(request, [&](platform::ControlCommands::Answer a) {
            line = platform::ControlCommands::answerLine(request, a);
        });
        loop->runUntilIdle();
        return line;
    };
    EXPECT_TRUE(run("batteryPanel")["panel"].is_null());
    run("batteryPreview");
    advance(150ms);
    auto state = run("batteryPanel");
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["panel"]["name"], "MX Master 3S");
    EXPECT_EQ(state["panel"]["barColor"], "warn");
    EXPECT_EQ(state["panel"]["frame"], (nlohmann::json{558, 806, 396, 132}));
    EXPECT_EQ(state["panel"]["cardAlpha"], 1.0);
    auto picture = testing::readFile(root / "battery-panel.png");
    ASSERT_TRUE(picture);
    // The card's bar at its place in the panel, the card risen to (28, 28).
    const auto bar = BatteryCard("M", 15).glyph().bar;
    expectColor(pixelAt(*picture, 28 + bar.x + 1, 28 + bar.y + bar.height / 2, BatteryAlertPanel::height), 224, 165, 74,
                "bar in the panel");
}

}  // namespace
}  // namespace kestrilo
