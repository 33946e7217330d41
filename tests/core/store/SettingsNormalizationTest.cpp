// Repair and clamping of settings documents: one row per step and per bound,
// idempotence over damaged documents, and the per-model device change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/model/AppSettings.h"
#include "core/store/SettingsStore.h"
#include "tests/support/JsonText.h"

namespace kestrilo {
namespace {

using Buttons = std::map<std::string, ButtonConfig>;

// Runs SettingsStore::normalize on settings with one kind of damage at a time and compares the
// whole result with the expected document. A table row holds two edits: one makes the input out of
// AppSettings(), the other makes the expectation out of defaults that are already repaired, so a
// row states only what differs. Further tests feed damaged JSON through twice to show that a
// second pass changes nothing, and check AppSettings::settingDevice, which changes one device
// entry and normalizes the rest. The small builders above the table work on copies, so they can be
// nested freely.
const GestureAction kNone{};

GestureAction keys(const char* combo) { return GestureAction::keys(combo); }

// at() throws if the defaults lack the key, so a renamed default button stops the tests instead of
// adding an empty entry.
ButtonConfig backDefault() { return AppSettings::defaultButtons().at("back"); }
ButtonConfig forwardDefault() { return AppSettings::defaultButtons().at("forward"); }

ButtonConfig withTap(ButtonConfig b, GestureAction tap) {
    b.tap = std::move(tap);
    return b;
}
ButtonConfig withTrigger(ButtonConfig b, std::string trigger) {
    b.trigger = std::move(trigger);
    return b;
}
ButtonConfig withShapes(ButtonConfig b, std::map<std::string, GestureAction> shapes) {
    b.shapes = std::move(shapes);
    return b;
}
// The expected mode-shift button: forward's trigger, slots and shapes stay and only the tap is
// replaced.
ButtonConfig smartShiftFrom(ButtonConfig forward) {
    return withTap(std::move(forward), GestureAction::mouse("SmartShift"));
}
// A "back" that is not the default one, to tell copies apart.
ButtonConfig customBack() {
    // Both the trigger and one slot differ from the default, so a button copied from this one
    // cannot be mistaken for a default one.
    ButtonConfig b = backDefault();
    b.trigger = "F15";
    b.up = keys("Cmd+1");
    return b;
}

// The four buttons normalization makes of the two defaults.
Buttons fourDefaultButtons() {
    // Only back and forward come from AppSettings; gesture is a plain copy of back, and modeShift
    // is derived from forward.
    return {{"back", backDefault()},
            {"forward", forwardDefault()},
            {"gesture", backDefault()},
            {"modeShift", smartShiftFrom(forwardDefault())}};
}

// Leaving out the sensitivity leaves smartShift absent altogether, which is not the same as a
// SmartShiftSettings with default values.
DeviceSettings device(std::optional<std::int64_t> dpi, std::optional<std::int64_t> sensitivity = std::nullopt,
                      std::optional<std::int64_t> reportRate = std::nullopt) {
    DeviceSettings d;
    d.dpi = dpi;
    d.reportRateHz = reportRate;
    if (sensitivity) d.smartShift = SmartShiftSettings{true, *sensitivity};
    return d;
}

// The two edits start from different documents. An empty second edit therefore means that the
// input must come out as the repaired defaults, as when all buttons were cleared.
struct Row {
    const char* name;
    std::function<void(AppSettings&)> input;     // applied to AppSettings()
    std::function<void(AppSettings&)> expected;  // applied to the fully repaired defaults
};
// Failures name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The fully repaired defaults: what every row starts its expectation from.
AppSettings repairedDefaults() {
    // Only the buttons are replaced, so this relies on the other defaults passing through
    // normalization unchanged.
    AppSettings s;
    s.buttons = fourDefaultButtons();
    return s;
}

class NormalizationTableTest : public ::testing::TestWithParam<Row> {};

TEST_P(NormalizationTableTest, Repairs) {
    AppSettings input;
    GetParam().input(input);
    AppSettings expected = repairedDefaults();
    GetParam().expected(expected);
    AppSettings output = SettingsStore::normalize(input);
    EXPECT_EQ(output, expected);
    // The documents are compared again as JSON text, so that a failure shows which fields differ.
    if (output != expected) {
        EXPECT_EQ(testing::compactText(output.toJSON()), testing::compactText(expected.toJSON()));
    }
}

// The fields that normalization never touches, set away from their defaults.
void setUntouchedFields(AppSettings& s) {
    // This function serves as both the input and the expected edit of one row, so each value set
    // here must survive as it is. Several would be changed if a neighbouring rule were applied too
    // widely: games keeps blank and repeated entries although blank gamePaths are dropped, and the
    // knownMice key keeps its blanks and its " B" although device keys lose theirs.
    s.version = 7;
    s.enabled = false;
    s.triggerMode = TriggerMode::keys;
    s.freezeCursor = false;
    s.fireWhileHolding = false;
    s.pauseInGames = false;
    s.pauseInFullscreen = false;
    s.games = {"", "  ", "dota2", "dota2"};
    s.startWithWindows = true;
    s.autoUpdate = false;
    s.colorway = "";
    s.knownMice["  Odd Name B "] = KnownMouse{};
}

// The names become test names, so they must be unique and made of letters, digits or underscores.
// A change to back or forward usually shows up twice in an expectation, because gesture and
// modeShift are copied from them when missing.
const Row kRows[] = {
    // 1. Default buttons.
    {"emptyButtonsGetAllFour", [](AppSettings& s) { s.buttons.clear(); }, [](AppSettings&) {}},
    {"emptyBackTriggerIsRepairedAndKeepsItsActions",
     [](AppSettings& s) { s.buttons["back"] = withTrigger(customBack(), ""); },
     [](AppSettings& s) {
         // The trigger is repaired before gesture is copied, so the copy has "F13" too and not the
         // empty string. The custom slot shows that the rest of the button is kept.
         s.buttons["back"] = withTrigger(customBack(), "F13");
         s.buttons["gesture"] = s.buttons["back"];
     }},
    {"emptyForwardTriggerGetsF14",
     [](AppSettings& s) { s.buttons["forward"].trigger = ""; }, [](AppSettings&) {}},
    {"blankTriggerStays",
     [](AppSettings& s) { s.buttons["back"].trigger = " "; },
     [](AppSettings& s) {
         // A single blank is not empty, so it is neither replaced nor trimmed, and the gesture
         // copy inherits it.
         s.buttons["back"].trigger = " ";
         s.buttons["gesture"].trigger = " ";
     }},
    {"emptyTriggerOfAnotherButtonStays",
     [](AppSettings& s) { s.buttons["gesture"] = withTrigger(backDefault(), ""); },
     [](AppSettings& s) { s.buttons["gesture"].trigger = ""; }},
    {"missingForwardIsAddedBackLeftAlone",
     [](AppSettings& s) {
         // Forward is missing while back is customized: adding the one must not reset the other.
         // The expected modeShift still comes from the default forward.
         s.buttons.erase("forward");
         s.buttons["back"] = customBack();
     },
     [](AppSettings& s) {
         s.buttons["back"] = customBack();
         s.buttons["gesture"] = customBack();
     }},
    // 2. Gesture button.
    {"gestureCopiesBackWithShapes",
     [](AppSettings& s) { s.buttons["back"] = withShapes(customBack(), {{"upLeft", keys("Cmd+W")}}); },
     [](AppSettings& s) {
         // The gesture button is a copy of all of back, its shapes included.
         s.buttons["back"] = withShapes(customBack(), {{"upLeft", keys("Cmd+W")}});
         s.buttons["gesture"] = s.buttons["back"];
     }},
    {"existingGestureIsNotReplaced",
     [](AppSettings& s) { s.buttons["gesture"] = withTrigger(forwardDefault(), "F20"); },
     [](AppSettings& s) { s.buttons["gesture"] = withTrigger(forwardDefault(), "F20"); }},
    // 3. Mode-shift button.
    {"modeShiftCopiesForwardWithSmartShiftTap",
     [](AppSettings& s) {
         s.buttons["forward"].up = keys("Ctrl+1");
         s.buttons["forward"].shapes["downUp"] = keys("Ctrl+2");
     },
     [](AppSettings& s) {
         s.buttons["forward"].up = keys("Ctrl+1");
         s.buttons["forward"].shapes["downUp"] = keys("Ctrl+2");
         // Derived after the two edits above, since modeShift must carry forward's changed slot
         // and shape and differ only in its tap.
         s.buttons["modeShift"] = smartShiftFrom(s.buttons["forward"]);
     }},
    {"existingModeShiftIsNotReplaced",
     [](AppSettings& s) { s.buttons["modeShift"] = backDefault(); },
     [](AppSettings& s) { s.buttons["modeShift"] = backDefault(); }},
    // 4. Shapes.
    {"onlyTheTwelveShapesWithActionsStay",
     [](AppSettings& s) {
         // Four of the five go, each for its own reason: "tap" is a slot and not a shape,
         // "rightLeft" has no action, "circle" is unknown, and "UpLeft" differs in case.
         s.buttons["back"].shapes = {{"upLeft", keys("Cmd+W")},
                                     {"tap", keys("Cmd+T")},
                                     {"rightLeft", kNone},
                                     {"circle", keys("Cmd+C")},
                                     {"UpLeft", keys("Cmd+U")}};
     },
     [](AppSettings& s) {
         s.buttons["back"].shapes = {{"upLeft", keys("Cmd+W")}};
         s.buttons["gesture"].shapes = {{"upLeft", keys("Cmd+W")}};
     }},
    {"allTwelveShapeNamesAreKept",
     [](AppSettings& s) {
         // A shape is two different directions in order, so four directions give 4 x 3 = 12 names.
         // Each gets its own name as the combo, which would reveal swapped entries.
         for (const char* n : {"upLeft", "upRight", "downLeft", "downRight", "leftUp", "leftDown", "rightUp",
                               "rightDown", "upDown", "downUp", "leftRight", "rightLeft"})
             s.buttons["forward"].shapes[n] = keys(n);
         // A single direction is not a shape and must be dropped.
         s.buttons["forward"].shapes["up"] = keys("x");
     },
     [](AppSettings& s) {
         for (const char* n : {"upLeft", "upRight", "downLeft", "downRight", "leftUp", "leftDown", "rightUp",
                               "rightDown", "upDown", "downUp", "leftRight", "rightLeft"})
             s.buttons["forward"].shapes[n] = keys(n);
         s.buttons["modeShift"] = smartShiftFrom(s.buttons["forward"]);
     }},
    {"unknownButtonStaysWithShapesFiltered",
     [](AppSettings& s) { s.buttons["thumb"] = withShapes(withTap(backDefault(), kNone), {{"x", keys("A")}, {"leftUp", keys("B")}}); },
     [](AppSettings& s) { s.buttons["thumb"] = withShapes(withTap(backDefault(), kNone), {{"leftUp", keys("B")}}); }},
    {"emptySlotsStayEmpty",
     [](AppSettings& s) { s.buttons["back"].down = kNone; },
     [](AppSettings& s) {
         // An empty slot is a valid choice, so it is not filled from the defaults, and the copy is
         // empty there too.
         s.buttons["back"].down = kNone;
         s.buttons["gesture"].down = kNone;
     }},
    // 5. Game paths.
    {"blankGamePathsAreDroppedOthersKeptUntrimmed",
     [](AppSettings& s) {
         // An entry goes if its name or its path is blank, and tabs, line feeds and the multi-byte
         // character in the last name count as blank. " Portal " keeps its outer blanks in both
         // parts, so the test for blankness must not trim what is stored.
         s.gamePaths = {{"", "/g/a"}, {"Blank value", "  "}, {"\t", "/g/b"}, {"Line end", "\n"},
                        {" Portal ", " /g/portal "}, {"\xE2\x80\xA8", "/g/c"}};
     },
     [](AppSettings& s) { s.gamePaths = {{" Portal ", " /g/portal "}}; }},
    // 6. Distance.
    {"distanceBelowOne", [](AppSettings& s) { s.gestureDistanceMm = 0.5; }, [](AppSettings& s) { s.gestureDistanceMm = 1; }},
    {"distanceAboveTwenty", [](AppSettings& s) { s.gestureDistanceMm = 20.5; }, [](AppSettings& s) { s.gestureDistanceMm = 20; }},
    {"distanceWithinStays", [](AppSettings& s) { s.gestureDistanceMm = 12.25; }, [](AppSettings& s) { s.gestureDistanceMm = 12.25; }},
    {"distanceBoundsStay", [](AppSettings& s) { s.gestureDistanceMm = 20; }, [](AppSettings& s) { s.gestureDistanceMm = 20; }},
    {"distanceInfinite",
     [](AppSettings& s) { s.gestureDistanceMm = -std::numeric_limits<double>::infinity(); },
     [](AppSettings& s) { s.gestureDistanceMm = 1; }},
    {"distanceNotANumberTakesTheDefault",
     [](AppSettings& s) { s.gestureDistanceMm = std::numeric_limits<double>::quiet_NaN(); },
     [](AppSettings& s) { s.gestureDistanceMm = 4; }},
    // 7. Resolution.
    {"dpiBelow", [](AppSettings& s) { s.dpi = 50; }, [](AppSettings& s) { s.dpi = 100; }},
    {"dpiAbove", [](AppSettings& s) { s.dpi = 40000; }, [](AppSettings& s) { s.dpi = 32000; }},
    {"dpiLowest", [](AppSettings& s) { s.dpi = std::numeric_limits<std::int64_t>::min(); }, [](AppSettings& s) { s.dpi = 100; }},
    {"dpiWithin", [](AppSettings& s) { s.dpi = 1600; }, [](AppSettings& s) { s.dpi = 1600; }},
    // 8. Device entries.
    {"emptyDeviceIsDropped", [](AppSettings& s) { s.devices["MX Master 3S"] = DeviceSettings{}; }, [](AppSettings&) {}},
    {"deviceDpiAndSensitivityAboveAndBelow",
     [](AppSettings& s) { s.devices["MX Master 3S"] = device(50000, 0); },
     [](AppSettings& s) { s.devices["MX Master 3S"] = device(32000, 1); }},
    {"deviceDpiBelowAndSensitivityAbove",
     [](AppSettings& s) { s.devices["MX Master 3S"] = device(50, 80); },
     [](AppSettings& s) { s.devices["MX Master 3S"] = device(100, 50); }},
    {"deviceReportRateIsNeverChanged",
     [](AppSettings& s) { s.devices["G Pro"] = device(std::nullopt, std::nullopt, 8000); },
     [](AppSettings& s) { s.devices["G Pro"] = device(std::nullopt, std::nullopt, 8000); }},
    {"deviceWithOnlyDefaultSmartShiftStays",
     [](AppSettings& s) { s.devices["Lift"].smartShift = SmartShiftSettings{}; },
     [](AppSettings& s) { s.devices["Lift"].smartShift = SmartShiftSettings{}; }},
    // 9. Model names.
    {"businessVariantLosesToTheModelName",
     [](AppSettings& s) {
         // Both keys reduce to "MX Master 3S". The plain name wins with 2000 although it is
         // inserted second, so insertion order does not decide.
         s.devices["MX Master 3S for Business"] = device(1000);
         s.devices["MX Master 3S"] = device(2000);
     },
     [](AppSettings& s) { s.devices["MX Master 3S"] = device(2000); }},
    {"firstKeyInOrderWinsWhole",
     [](AppSettings& s) {
         // Capital B sorts before small f, so this entry wins. It wins whole: the 1200 of the
         // other entry is not merged in, and the result has no dpi.
         s.devices["MX Master 3S B"] = device(std::nullopt, 10);
         s.devices["MX Master 3S for business"] = device(1200);
     },
     [](AppSettings& s) { s.devices["MX Master 3S"] = device(std::nullopt, 10); }},
    {"keysAreRekeyedByModelName",
     [](AppSettings& s) {
         // Outer blanks are removed from the key, and in the next line both endings go, first " B"
         // and then " for business", leaving "Lift".
         s.devices["  MX Anywhere 3S  "] = device(1600);
         s.devices["Lift for business B"] = device(800);
     },
     [](AppSettings& s) {
         s.devices["MX Anywhere 3S"] = device(1600);
         s.devices["Lift"] = device(800);
     }},
    {"anEmptyEntryDoesNotWinItsModelName",
     [](AppSettings& s) {
         // "Lift" sorts before "Lift B", so empty entries have to be dropped before names compete;
         // otherwise the 900 would be lost.
         s.devices["Lift"] = DeviceSettings{};
         s.devices["Lift B"] = device(900);
     },
     [](AppSettings& s) { s.devices["Lift"] = device(900); }},
    {"otherFieldsComeOutUnchanged", setUntouchedFields, setUntouchedFields},
};

INSTANTIATE_TEST_SUITE_P(Steps, NormalizationTableTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizationTest, IsIdempotentOverDamagedDocuments) {
    // The texts mix missing parts, nulls, wrong types and numbers far out of range. Decoding must
    // still succeed for each of them, because normalize works on a decoded AppSettings and not on
    // JSON.
    const char* documents[] = {
        "{}",
        R"({"buttons": {}})",
        R"({"buttons": {"back": {"trigger": ""}, "forward": null}})",
        R"({"buttons": {"forward": {"trigger": "", "shapes": {"upLeft": {"type": "keys", "combo": "A"},
             "tap": {"type": "keys"}, "downUp": {"type": "none"}}}, "x": {"trigger": 5}}})",
        R"({"buttons": {"gesture": {}, "modeShift": {"tap": []}}})",
        R"({"gestureDistanceMm": -3, "dpi": 1e6, "gamePaths": {"": "", " a ": " b ", "c": "\t"}})",
        R"({"gestureDistanceMm": 1e300, "dpi": -9223372036854775808})",
        R"({"devices": {"MX Master 3S for Business": {"dpi": 99999},
             "MX Master 3S B": {"smartShift": {"sensitivity": -4}},
             "MX Master 3S": {}, "  Lift  B ": {"reportRateHz": 125},
             "Lift for business B": {"invertScroll": true}, "B": {"dpi": 400}}})",
        R"({"devices": {"X for business B": {"dpi": 500}, "X for business": {"dpi": 600}, "X": {}}})",
    };
    for (const char* text : documents) {
        auto decoded = testing::decodeText<AppSettings>(text);
        ASSERT_TRUE(decoded) << text;
        AppSettings once = SettingsStore::normalize(*decoded);
        // The second pass must change nothing, so one step may not leave work for an earlier one,
        // such as a renamed device key that would be renamed again.
        EXPECT_EQ(SettingsStore::normalize(once), once) << text;
        // At least four, not exactly four, because unknown buttons such as "x" may remain beside
        // the standard ones.
        EXPECT_EQ(once.buttons.size() >= 4, true) << text;
        // Each remaining key must be its own model name, so looking up a device by model name
        // finds its entry.
        for (const auto& [key, entry] : once.devices) EXPECT_EQ(DeviceSettings::modelName(key), key) << text;
    }
}

TEST(SettingDeviceTest, StoresRemovesAndNormalizes) {
    // Starting from a normalized document means that the differences seen below come from the
    // device change alone.
    AppSettings current = SettingsStore::normalize(AppSettings());
    current.devices["MX Master 3S"] = device(1600);
    // Compared at the very end to show that none of the calls altered the document passed in.
    const AppSettings given = current;

    AppSettings stored = AppSettings::settingDevice("Lift", device(60000, 90), current);
    // The new entry is clamped like a loaded one: 60000 becomes 32000 and 90 becomes 50.
    EXPECT_EQ(stored.devices.at("Lift"), device(32000, 50));
    EXPECT_EQ(stored.devices.at("MX Master 3S"), device(1600));

    AppSettings replaced = AppSettings::settingDevice("MX Master 3S", device(2400), current);
    EXPECT_EQ(replaced.devices.at("MX Master 3S"), device(2400));

    // Empty settings mean removal, since normalization drops entries without any value.
    AppSettings removed = AppSettings::settingDevice("MX Master 3S", DeviceSettings{}, current);
    EXPECT_TRUE(removed.devices.empty());

    // Removing a device that has no entry is no error and leaves just the normalized document.
    AppSettings untouched = AppSettings::settingDevice("Lift", DeviceSettings{}, current);
    EXPECT_EQ(untouched, SettingsStore::normalize(current));

    // A name that is not yet a model name is re-keyed by the normalization.
    AppSettings rekeyed = AppSettings::settingDevice("Lift B", device(900), current);
    // The entry must move to "Lift", not be stored under both names.
    EXPECT_EQ(rekeyed.devices.count("Lift B"), 0u);
    EXPECT_EQ(rekeyed.devices.at("Lift"), device(900));

    EXPECT_EQ(current, given);
}

TEST(SettingDeviceTest, NormalizesTheWholeDocument) {
    AppSettings raw;
    raw.buttons.clear();
    raw.dpi = 1;
    // The empty entry for "Lift" vanishes, so what remains is exactly the normalization of raw:
    // four buttons again and a dpi raised from 1 to the lower bound of 100.
    AppSettings result = AppSettings::settingDevice("Lift", DeviceSettings{}, raw);
    EXPECT_EQ(result, SettingsStore::normalize(raw));
    EXPECT_EQ(result.buttons, fourDefaultButtons());
    // The caller's document still has its out-of-range value, so the clamping was done on a copy.
    EXPECT_EQ(raw.dpi, 1);
}

}  // namespace
}  // namespace kestrilo
