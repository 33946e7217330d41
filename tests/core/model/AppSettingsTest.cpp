/*
 * Pins how settings are read from JSON, compared, and written back. Decoding is forgiving within a
 * document: a key with an unusable value falls back to its default, but a document that is not an
 * object gives no settings at all. ButtonConfig follows the same pattern one level down and keeps
 * its main gestures in fields and the other shapes in a map. Encoding is held to an exact text for
 * the defaults and to a round trip for a partial document.
 */
#include "core/model/AppSettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/json/Writer.h"
#include "tests/support/JsonText.h"

namespace kestrilo {
namespace {

using testing::compactText;
using testing::decodeText;
using testing::jsonOf;

// Written out here rather than taken from AppSettings, so a change to the built-in list fails the
// golden test until this copy is changed too. Order counts.
const std::vector<std::string> kDefaultGames = {
    "LeagueofLegends", "dota2",     "World of Warcraft", "csgo_osx64",
    "Baldur's Gate 3", "Cyberpunk 2077", "Minecraft",     "Hades II",
    "Death Stranding Director's Cut", "Resident Evil Village",
};

// A failed decode is recorded as a test failure, and defaults are returned so that the remaining
// rows still run.
AppSettings decoded(const std::string& json) {
    auto s = decodeText<AppSettings>(json);
    EXPECT_TRUE(s) << json;
    return s ? *s : AppSettings();
}

// One row per fallback rule: the document and what must hold after decoding.
struct FieldCase {
    const char* name;
    std::string json;
    // A predicate rather than an expected object, so that a row can check just the field it is
    // about.
    std::function<bool(const AppSettings&)> holds;
};

TEST(AppSettingsDecoding, EachKeyFallsBackByItself) {
    // Fallback depends on the shape of the value. Scalars need the right type: 0 is no flag, and a
    // dpi must be a whole number within int64, so 1200.0 is taken and 1200.5 gives 800. Range is
    // not checked here, so 40 stays 40. In lists and maps a null entry is skipped, but one entry
    // of a wrong type discards the whole collection in favour of its default. An empty list or map
    // is a real value and is kept.
    const FieldCase cases[] = {
        {"empty object is the default", "{}", [](const auto& s) { return s == AppSettings(); }},
        {"enabled 0 is no flag", R"({"enabled":0})", [](const auto& s) { return s.enabled; }},
        {"enabled false", R"({"enabled":false})", [](const auto& s) { return !s.enabled; }},
        {"dpi fraction", R"({"dpi":1200.5})", [](const auto& s) { return s.dpi == 800; }},
        {"dpi whole double", R"({"dpi":1200.0})", [](const auto& s) { return s.dpi == 1200; }},
        {"dpi not clamped here", R"({"dpi":40})", [](const auto& s) { return s.dpi == 40; }},
        {"dpi past int64", R"({"dpi":9223372036854775808})", [](const auto& s) { return s.dpi == 800; }},
        {"dpi int64 min", R"({"dpi":-9223372036854775808})",
         [](const auto& s) { return s.dpi == std::numeric_limits<std::int64_t>::min(); }},
        {"dpi just below int64", R"({"dpi":-9223372036854775809})", [](const auto& s) { return s.dpi == 800; }},
        {"dpi -1e30 in digits", R"({"dpi":-1000000000000000000000000000000})", [](const auto& s) { return s.dpi == 800; }},
        {"version just below int64", R"({"version":-9223372036854775809})", [](const auto& s) { return s.version == 1; }},
        {"version string", R"({"version":"2"})", [](const auto& s) { return s.version == 1; }},
        {"distance integer", R"({"gestureDistanceMm":6})", [](const auto& s) { return s.gestureDistanceMm == 6.0; }},
        {"distance string", R"({"gestureDistanceMm":"6"})", [](const auto& s) { return s.gestureDistanceMm == 4.0; }},
        {"triggerMode upper case", R"({"triggerMode":"KEYS"})", [](const auto& s) { return s.triggerMode == TriggerMode::keys; }},
        {"triggerMode mixed case", R"({"triggerMode":"Mouse"})", [](const auto& s) { return s.triggerMode == TriggerMode::mouse; }},
        {"triggerMode unknown", R"({"triggerMode":"pen"})", [](const auto& s) { return s.triggerMode == TriggerMode::mouse; }},
        {"triggerMode number", R"({"triggerMode":1})", [](const auto& s) { return s.triggerMode == TriggerMode::mouse; }},
        {"triggerMode null", R"({"triggerMode":null})", [](const auto& s) { return s.triggerMode == TriggerMode::mouse; }},
        {"games with null", R"({"games":["dota2",null,"Minecraft"]})",
         [](const auto& s) { return s.games == std::vector<std::string>{"dota2", "Minecraft"}; }},
        {"games with a number", R"({"games":["dota2",5]})", [](const auto& s) { return s.games == kDefaultGames; }},
        {"games empty", R"({"games":[]})", [](const auto& s) { return s.games.empty(); }},
        {"colorway empty", R"({"colorway":""})", [](const auto& s) { return s.colorway.empty(); }},
        {"gamePaths null member", R"({"gamePaths":{"a":"/x","b":null}})",
         [](const auto& s) { return s.gamePaths == std::map<std::string, std::string>{{"a", "/x"}}; }},
        {"gamePaths number member", R"({"gamePaths":{"a":"/x","b":3}})", [](const auto& s) { return s.gamePaths.empty(); }},
        {"buttons empty", R"({"buttons":{}})", [](const auto& s) { return s.buttons.empty(); }},
        {"buttons with a string", R"({"buttons":{"back":"x"}})",
         [](const auto& s) { return s.buttons == AppSettings::defaultButtons(); }},
        {"buttons null and empty", R"({"buttons":{"back":null,"forward":{}}})",
         [](const auto& s) {
             // The null "back" is dropped without its default coming back, and the empty object
             // for "forward" becomes a default-built ButtonConfig.
             return s.buttons.size() == 1 && s.buttons.at("forward") == ButtonConfig{};
         }},
        {"devices with a bad member", R"({"devices":{"A":{"dpi":800},"B":[]}})", [](const auto& s) { return s.devices.empty(); }},
        {"devices kept by name", R"({"devices":{" any name ":{"dpi":800}}})",
         [](const auto& s) { return s.devices.at(" any name ").dpi == 800; }},
        {"knownMice null member", R"({"knownMice":{"A":{},"B":null}})", [](const auto& s) { return s.knownMice.size() == 1; }},
        {"other capitals ignored", R"({"Enabled":false})", [](const auto& s) { return s.enabled; }},
        {"unknown keys ignored", R"({"future":{"x":1}})", [](const auto& s) { return s == AppSettings(); }},
    };
    // The row name is the failure message, since a predicate by itself says nothing about the
    // value found.
    for (const auto& c : cases) EXPECT_TRUE(c.holds(decoded(c.json))) << c.name;
}

TEST(AppSettingsDecoding, OnlyAnObjectIsADocument) {
    // Even null is refused at the top level, although a null inside the document just falls back.
    for (const char* text : {"[]", "\"x\"", "3", "true", "null"}) EXPECT_FALSE(decodeText<AppSettings>(text)) << text;
}

TEST(ButtonConfigDecoding, SlotsAndShapes) {
    // Mixes good and bad slots in one object. The string given for "tap" is no action and falls
    // back to an empty one, the null shape is skipped, and the empty trigger is kept instead of
    // turning into the default.
    auto b = decodeText<ButtonConfig>(
        R"({"trigger":"","tap":"x","up":{"type":"keys","combo":"Ctrl+Up"},"shapes":{"upLeft":{"type":"mouse"},"downUp":null}})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->trigger, "");
    EXPECT_EQ(b->tap, GestureAction{});
    EXPECT_EQ(b->up, GestureAction::keys("Ctrl+Up"));
    // Checked before at() is used below: a count of one means that the null "downUp" left no
    // entry.
    ASSERT_EQ(b->shapes.size(), 1u);
    EXPECT_EQ(b->shapes.at("upLeft").type, ActionType::mouse);

    // One shape of the wrong type empties the whole map, the valid "upLeft" included, while the
    // ButtonConfig itself still decodes.
    auto badShape = decodeText<ButtonConfig>(R"({"shapes":{"upLeft":{"type":"mouse"},"downUp":7}})");
    EXPECT_TRUE(badShape->shapes.empty());
    // A number is not a trigger, so the default F13 is used; the blank string on the next line is
    // a string and is kept untrimmed.
    EXPECT_EQ(decodeText<ButtonConfig>(R"({"trigger":5})")->trigger, "F13");
    EXPECT_EQ(decodeText<ButtonConfig>(R"({"trigger":"  "})")->trigger, "  ");
    EXPECT_FALSE(decodeText<ButtonConfig>("[]"));
}

TEST(ButtonConfig, ActionForAndSet) {
    ButtonConfig b = AppSettings::defaultButtons().at("back");
    // A shape without an entry reads as an empty action, so callers need not look in the map
    // first.
    EXPECT_EQ(b.action(GestureResult::upLeft), GestureAction{});
    EXPECT_EQ(b.action(GestureResult::tap), GestureAction::mouse("Back"));
    // The direction "up" has its own field, and action reads that field even when the map holds an
    // entry of the same name.
    b.shapes["up"] = GestureAction::mouse("never read");
    EXPECT_EQ(b.action(GestureResult::up), b.up);

    b.set(GestureResult::upLeft, GestureAction::keys("Cmd+W"));
    EXPECT_EQ(b.action(GestureResult::upLeft), GestureAction::keys("Cmd+W"));
    // Setting an empty action erases the entry, so the map does not fill up with shapes that do
    // nothing.
    b.set(GestureResult::upLeft, GestureAction{});
    EXPECT_FALSE(b.shapes.contains("upLeft"));
    // The same holds for a shape that was never there: no empty entry is created.
    b.set(GestureResult::downUp, GestureAction{});
    EXPECT_FALSE(b.shapes.contains("downUp"));
    // tap is a field, so there is nothing to erase; the empty action simply replaces the mouse
    // action it had.
    b.set(GestureResult::tap, GestureAction{});
    EXPECT_EQ(b.tap, GestureAction{});
    // Stored straight into the map, without set, to show that action returns an entry as it
    // stands, label included.
    GestureAction noneWithLabel;
    noneWithLabel.label = "kept";
    b.shapes["rightLeft"] = noneWithLabel;
    EXPECT_EQ(b.action(GestureResult::rightLeft), noneWithLabel);
}

TEST(AppSettingsEquality, GamesByOrderMapsBySet) {
    AppSettings a, b;
    // Swaps two names without changing which games are listed, so only their order can make the
    // two settings differ.
    std::swap(b.games[0], b.games[1]);
    EXPECT_NE(a, b);
    // Members written in another order decode to equal maps.
    EXPECT_EQ(decoded(R"({"gamePaths":{"a":"1","b":"2"}})"), decoded(R"({"gamePaths":{"b":"2","a":"1"}})"));
}

TEST(AppSettingsEncoding, RoundTripsADamagedButReadableDocument) {
    // Leaves out many keys, so decoding fills them with defaults and the encoder then writes the
    // full document. The values are picked to differ from the defaults, such as 5.5 against 4, an
    // empty trigger, and a "buttons" map holding just "gesture", so a field lost on the way back
    // would show.
    const AppSettings s = decoded(
        R"({"version":3,"dpi":1600,"gestureDistanceMm":5.5,"games":["a/b"],"devices":{"MX":{"smartShift":{"auto":true}}},)"
        R"("knownMice":{"MX":{"model":"mx-master","lastSeen":5}},"gamePaths":{"x":"/y"},)"
        R"("buttons":{"gesture":{"trigger":"","shapes":{"leftRight":{"type":"run","path":"/bin/x","args":"-a"}}}}})");
    // Goes through real text rather than passing the tree straight back, so the writer and the
    // parser take part in the round trip.
    auto again = AppSettings::fromJSON(*json::parse(*json::write(s.toJSON())));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, s);
}

// The default document exactly as the settings file holds it.
constexpr std::string_view kDefaultDocument = R"({
  "version": 1,
  "enabled": true,
  "triggerMode": "mouse",
  "freezeCursor": true,
  "fireWhileHolding": true,
  "gestureDistanceMm": 4,
  "dpi": 800,
  "pauseInGames": true,
  "pauseInFullscreen": true,
  "games": [
    "LeagueofLegends",
    "dota2",
    "World of Warcraft",
    "csgo_osx64",
    "Baldur's Gate 3",
    "Cyberpunk 2077",
    "Minecraft",
    "Hades II",
    "Death Stranding Director's Cut",
    "Resident Evil Village"
  ],
  "startWithWindows": false,
  "autoUpdate": true,
  "colorway": "black",
  "devices": {},
  "knownMice": {},
  "gamePaths": {},
  "buttons": {
    "back": {
      "trigger": "F13",
      "tap": {
        "type": "mouse",
        "combo": null,
        "button": "Back",
        "path": null,
        "args": null,
        "label": null
      },
      "up": {
        "type": "keys",
        "combo": "Cmd+Shift+2",
        "button": null,
        "path": null,
        "args": null,
        "label": "Shottr area"
      },
      "down": {
        "type": "keys",
        "combo": "Cmd+Shift+5",
        "button": null,
        "path": null,
        "args": null,
        "label": "Shottr colour"
      },
      "left": {
        "type": "keys",
        "combo": "Alt+Cmd+I",
        "button": null,
        "path": null,
        "args": null,
        "label": "DevTools"
      },
      "right": {
        "type": "keys",
        "combo": "Cmd+Shift+4",
        "button": null,
        "path": null,
        "args": null,
        "label": "Shottr text"
      },
      "shapes": {}
    },
    "forward": {
      "trigger": "F14",
      "tap": {
        "type": "mouse",
        "combo": null,
        "button": "Forward",
        "path": null,
        "args": null,
        "label": null
      },
      "up": {
        "type": "keys",
        "combo": "Ctrl+Up",
        "button": null,
        "path": null,
        "args": null,
        "label": "Mission Control"
      },
      "down": {
        "type": "keys",
        "combo": "Ctrl+Down",
        "button": null,
        "path": null,
        "args": null,
        "label": "App windows"
      },
      "left": {
        "type": "keys",
        "combo": "Ctrl+Left",
        "button": null,
        "path": null,
        "args": null,
        "label": "Previous space"
      },
      "right": {
        "type": "keys",
        "combo": "Ctrl+Right",
        "button": null,
        "path": null,
        "args": null,
        "label": "Next space"
      },
      "shapes": {}
    }
  }
})";

TEST(AppSettingsEncoding, GoldenDefaultDocument) {
    const AppSettings defaults;
    // Ties the list at the top to the built-in defaults; the games in the golden text are checked
    // by the next comparison.
    EXPECT_EQ(defaults.games, kDefaultGames);
    // Compares character by character, so key order, indentation, nulls for unset action fields
    // and the whole number 4 for the distance are all fixed. Adding a field or changing a default
    // means editing the text above as well.
    EXPECT_EQ(*json::write(defaults.toJSON(), json::Layout::Pretty), kDefaultDocument);
    // The reverse direction: reading the golden text must give the defaults again, nulls and empty
    // maps included.
    EXPECT_EQ(decoded(std::string(kDefaultDocument)), defaults);
}

}  // namespace
}  // namespace kestrilo
