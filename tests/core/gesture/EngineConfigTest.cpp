/*
 * Checks how a settings object is turned into the configuration the gesture engine runs on, and
 * how that configuration answers lookups. Each test fills a settings object, passes it through
 * from() and compares the result: flags and buttons come across as they are, while the distance,
 * the game list and the shapes are converted. The shapes are a set per button, derived from its
 * actions, and action() then finds the action for a button and a result.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/gesture/EngineConfig.h"
#include "core/model/AppSettings.h"

namespace kestrilo {
namespace {

using enum GestureResult;

// Replaces the entry of one button only, so the other buttons keep their default actions. The
// lookup of the back button in ReadsTheButtonsSlotsAndShapes relies on that.
AppSettings withGestureButton(ButtonConfig button) {
    AppSettings s;
    s.buttons[std::string(AppSettings::gesture)] = std::move(button);
    return s;
}

TEST(EngineConfigFrom, CopiesTheFlagsAndNormalizesThresholdAndGames) {
    AppSettings s;
    s.enabled = false;
    s.freezeCursor = false;
    s.fireWhileHolding = false;
    s.pauseInGames = false;
    s.pauseInFullscreen = false;
    s.gestureDistanceMm = 2.5;
    // The path loses its folders, capitals and ending, the blank entry is dropped, and the last
    // two entries both become "minecraft", so four entries leave two keys.
    s.games = {"C:\\Games\\Dota2.EXE", "  ", "Minecraft", "minecraft.exe"};
    const EngineConfig c = EngineConfig::from(s);
    EXPECT_FALSE(c.enabled);
    EXPECT_FALSE(c.freezeCursor);
    EXPECT_FALSE(c.fireWhileHolding);
    EXPECT_FALSE(c.pauseInGames);
    EXPECT_FALSE(c.pauseInFullscreen);
    EXPECT_EQ(c.threshold, 25);
    EXPECT_EQ(c.games, (std::set<std::string>{"dota2", "minecraft"}));
    EXPECT_EQ(c.buttons, s.buttons);
}

TEST(EngineConfigFrom, ThresholdNeverBelowOneMillimetre) {
    // NaN is in the list because it compares false with every number, so a plain "less than one"
    // test would let it through.
    for (double mm : {0.0, 0.3, -4.0, std::numeric_limits<double>::quiet_NaN()}) {
        AppSettings s;
        s.gestureDistanceMm = mm;
        EXPECT_EQ(EngineConfig::from(s).threshold, 10) << mm;
    }
    // At ten points to the millimetre, 40 means a default distance of 4 mm.
    EXPECT_EQ(EngineConfig::from(AppSettings{}).threshold, 40);
}

TEST(EngineConfigFrom, DefaultSettingsHaveButtonsWithoutShapes) {
    const EngineConfig c = EngineConfig::from(AppSettings{});
    // Each button needs an entry in shapes even when its set is empty, so equal sizes plus the
    // contains check below prove that both maps have the same keys.
    ASSERT_EQ(c.shapes.size(), c.buttons.size());
    for (const auto& [id, shapes] : c.shapes) {
        EXPECT_TRUE(c.buttons.contains(id)) << id;
        EXPECT_TRUE(shapes.empty()) << id;
    }
    EXPECT_TRUE(c.shapes.contains(std::string(AppSettings::back)));
}

TEST(EngineConfigFrom, OnlyShapesWithAnActionAreEnabled) {
    ButtonConfig b;
    b.up = GestureAction::keys("Ctrl+Up");  // a fixed slot is never a shape
    b.shapes["rightDown"] = GestureAction::keys("Cmd+W");
    b.shapes["upLeft"] = GestureAction::mouse("Back");
    b.shapes["leftRight"] = GestureAction{};  // type none: not enabled
    b.shapes["up"] = GestureAction::keys("Cmd+Q");   // not a shape
    b.shapes["RightUp"] = GestureAction::keys("Cmd+Q");  // not a result text
    const EngineConfig c = EngineConfig::from(withGestureButton(b));
    // Of the five entries only two survive: "up" reads as a result but is a single direction, and
    // "RightUp" fails on its capital letter.
    EXPECT_EQ(c.shapes.at(std::string(AppSettings::gesture)), (std::set<GestureResult>{upLeft, rightDown}));
}

TEST(EngineConfigAction, ReadsTheButtonsSlotsAndShapes) {
    ButtonConfig b;
    b.tap = GestureAction::mouse("Middle");
    b.left = GestureAction::keys("Cmd+[", "Back");
    b.shapes["downUp"] = GestureAction::keys("Cmd+R", "Reload");
    const EngineConfig c = EngineConfig::from(withGestureButton(b));
    const std::string gesture(AppSettings::gesture);
    EXPECT_EQ(c.action(gesture, tap), b.tap);
    EXPECT_EQ(c.action(gesture, left), b.left);
    EXPECT_EQ(c.action(gesture, downUp), b.shapes["downUp"]);
    // A shape with no entry and a fixed slot that was left alone both give the empty action, so a
    // caller gets an action to work with in either case.
    EXPECT_EQ(c.action(gesture, upDown), GestureAction{});
    EXPECT_EQ(c.action(gesture, right).type, ActionType::none);
    EXPECT_EQ(c.action("modeShift", tap), GestureAction{});  // no entry
    EXPECT_EQ(c.action("modeShift", tap).title(), "Nothing");
    EXPECT_EQ(c.action(AppSettings::back, up).title(), "Shottr area");
}

}  // namespace
}  // namespace kestrilo
