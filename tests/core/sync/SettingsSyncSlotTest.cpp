// Gesture slots both ways, the gesture table of a document, nulls, and the
// upgrade of schema-1 documents by their shape.

#include <gtest/gtest.h>

#include <ostream>

#include "core/model/AppSettings.h"
#include "core/sync/SettingsSync.h"
#include "tests/core/sync/SyncTestSupport.h"

namespace kestrilo {
namespace {

using testing::docOf;
using testing::textOf;
using testing::treeOf;

// Checks the translation between GestureAction values and the JSON slots of a synced document. One
// table goes from action to slot, another from slot to action, and a test over the default
// settings chains the two. The other tests cover the order of the directions, the reading of the
// gesture table, the removal of nulls, comparison by value, and the migration that turns the
// buttons of schema 1 into shared slots and mac triggers. Tests that depend on presets install a
// fixed set through testing::ScopedPresets before the first conversion and hold it until they end.
GestureAction run(std::optional<std::string> path, std::optional<std::string> args,
                  std::optional<std::string> label) {
    GestureAction a;
    a.type = ActionType::run;
    a.path = std::move(path);
    a.args = std::move(args);
    a.label = std::move(label);
    return a;
}

// Leaves the other members unset, which gives keys without a combo and a mouse action without a
// button. slot() writes those as "" and does not omit them, so the slot still shows its kind.
GestureAction ofType(ActionType type) {
    GestureAction a;
    a.type = type;
    return a;
}

struct SlotCase {
    const char* name;
    GestureAction action;
    // Written into keys and program slots, and it decides which combo of a preset is matched:
    // command+c is "copy" on mac, Ctrl+C on windows.
    const char* os;
    const char* slot;
};
void PrintTo(const SlotCase& row, std::ostream* out) { *out << row.name; }

class SlotOfActionTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SlotOfActionTest, WritesOnlyTheMembersOfItsKind) {
    // A named local, because the presets have to stay installed for both slot() calls below, the
    // one in the message included.
    testing::ScopedPresets presets(testing::copyPresets());
    EXPECT_EQ(SettingsSync::slot(GetParam().action, GetParam().os), treeOf(GetParam().slot))
        << textOf(SettingsSync::slot(GetParam().action, GetParam().os));
}

// Carries a path, which belongs to run actions, and an empty label. Neither may reach the slot,
// and shift+cmd+K has to come out in canonical form as Shift+Win+K.
GestureAction keysWithPath() {
    GestureAction a = GestureAction::keys("shift+cmd+K", "");
    a.path = "/bin/ls";
    return a;
}

// A combo that matches a preset is written as the preset alone, so the label "Kopieren" is lost.
// Otherwise the member that makes the kind is kept even if empty, while empty optional ones are
// left out: run("", "", "") gives {"path": ""} without args or label. Only keys and programs name
// their platform; none, preset and mouse slots have no os.
INSTANTIATE_TEST_SUITE_P(
    Actions, SlotOfActionTest,
    ::testing::Values(
        SlotCase{"none", GestureAction{}, "mac", R"({"none": true})"},
        SlotCase{"presetEvenWithOtherLabel", GestureAction::keys("command+c", "Kopieren"), "mac", R"({"preset": "copy"})"},
        SlotCase{"presetOnWindows", GestureAction::keys("Ctrl+C"), "windows", R"({"preset": "copy"})"},
        SlotCase{"canonicalKeysNoEmptyLabel", keysWithPath(), "mac", R"({"keys": "Shift+Win+K", "os": "mac"})"},
        SlotCase{"keysWithLabel", GestureAction::keys("Alt+Tab", "Switch"), "mac",
                 R"({"keys": "Alt+Tab", "os": "mac", "label": "Switch"})"},
        SlotCase{"keysWithoutCombo", ofType(ActionType::keys), "mac", R"({"keys": "", "os": "mac"})"},
        SlotCase{"mouse", GestureAction::mouse("SmartShift"), "mac", R"({"mouse": "SmartShift"})"},
        SlotCase{"mouseWithoutButton", ofType(ActionType::mouse), "mac", R"({"mouse": ""})"},
        SlotCase{"runEmptyPathKept", run("", "", ""), "mac", R"({"program": {"path": ""}, "os": "mac"})"},
        SlotCase{"runFull", run("/usr/bin/x", "-a", "X"), "windows",
                 R"({"program": {"path": "/usr/bin/x", "args": "-a", "label": "X"}, "os": "windows"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ActionCase {
    const char* name;
    const char* slot;
    // std::nullopt means that the slot cannot be performed here. That differs from
    // GestureAction{}, the valid result for an explicit {"none": true}.
    std::optional<GestureAction> action;
};
void PrintTo(const ActionCase& row, std::ostream* out) { *out << row.name; }

class ActionOfSlotTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionOfSlotTest, PerformsWhatThisEditionCan) {
    testing::ScopedPresets presets(testing::copyPresets());
    EXPECT_EQ(SettingsSync::action(treeOf(GetParam().slot)), GetParam().action);
}

// The first member of a usable type decides, even if it leads nowhere: an unknown preset is not
// rescued by valid keys beside it, nor keys for linux by a mouse button, but a preset of 3 is
// passed over. Mac combos are returned as spelled. Windows combos are converted, Ctrl becoming
// Win, so "Shift + Ctrl + T" gives Shift+Win+T; Win+D has no counterpart and gives nothing. A
// program needs os "mac", and a member of the wrong type, such as args 2, counts as absent.
INSTANTIATE_TEST_SUITE_P(
    Slots, ActionOfSlotTest,
    ::testing::Values(
        ActionCase{"none", R"({"none": true})", GestureAction{}},
        ActionCase{"noneFalse", R"({"none": false})", std::nullopt},
        ActionCase{"emptyObject", "{}", std::nullopt},
        ActionCase{"string", R"("keys")", std::nullopt},
        ActionCase{"number", "5", std::nullopt},
        ActionCase{"preset", R"({"preset": "copy"})", GestureAction::keys("Cmd+C", "Copy")},
        ActionCase{"unknownPresetIsFinal", R"({"preset": "nope", "keys": "Cmd+V", "os": "mac"})", std::nullopt},
        ActionCase{"presetWithoutMac", R"({"preset": "snap"})", std::nullopt},
        ActionCase{"presetNotAStringPassedOver", R"({"preset": 3, "keys": "Cmd+V", "os": "mac"})",
                   GestureAction::keys("Cmd+V")},
        ActionCase{"macKeysUnchanged", R"({"keys": "cmd+shift+k", "os": "mac", "label": "K"})",
                   GestureAction::keys("cmd+shift+k", "K")},
        ActionCase{"labelNotAString", R"({"keys": "Cmd+K", "os": "mac", "label": 4})", GestureAction::keys("Cmd+K")},
        ActionCase{"windowsCtrlBecomesWin", R"({"keys": "Shift + Ctrl + T", "os": "windows"})",
                   GestureAction::keys("Shift+Win+T")},
        ActionCase{"windowsKeyCannotBeConverted", R"({"keys": "Win+D", "os": "windows"})", std::nullopt},
        ActionCase{"keysWithoutOs", R"({"keys": "Cmd+K"})", std::nullopt},
        ActionCase{"keysOtherOsMouseNotTried", R"({"keys": "Cmd+K", "os": "linux", "mouse": "left"})", std::nullopt},
        ActionCase{"keysBeforeMouse", R"({"keys": "Cmd+K", "os": "mac", "mouse": "left"})",
                   GestureAction::keys("Cmd+K")},
        ActionCase{"mouse", R"({"mouse": "middle"})", GestureAction::mouse("middle")},
        ActionCase{"programMacEmpty", R"({"program": {}, "os": "mac"})", run(std::nullopt, std::nullopt, std::nullopt)},
        ActionCase{"programMixedTypes", R"({"program": {"path": "/x", "args": 2, "label": "L"}, "os": "mac"})",
                   run("/x", std::nullopt, "L")},
        ActionCase{"programWindows", R"({"program": {"path": "C:\\x.exe"}, "os": "windows"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares slots and not actions, because slot() rewrites combos in canonical form; the action
// that comes back may be spelled differently and still be the same.
TEST(SettingsSyncSlots, EveryActionOfTheDefaultsComesBackFromItsSlot) {
    testing::ScopedPresets presets(testing::copyPresets());
    const AppSettings settings = AppSettings{};
    for (const auto& [id, config] : settings.buttons) {
        for (const auto& d : SettingsSync::directions()) {
            const GestureAction a = config.action(d.result);
            const auto back = SettingsSync::action(SettingsSync::slot(a, "mac"));
            // Asserted, since the next line dereferences back.
            ASSERT_TRUE(back) << id << " " << d.name;
            EXPECT_EQ(SettingsSync::slot(*back, "mac"), SettingsSync::slot(a, "mac")) << id << " " << d.name;
        }
    }
}

// Slot names are keys in synced documents, so a changed name or order here would change what gets
// stored. The loop ties the names to the raw values of their results; the fixed indexes pin the
// order up to the last one, 16.
TEST(SettingsSyncTables, DirectionsAreTheSeventeenResultsInOrder) {
    const auto& d = SettingsSync::directions();
    EXPECT_EQ(d[0].name, "tap");
    EXPECT_EQ(d[4].name, "right");
    EXPECT_EQ(d[5].name, "upLeft");
    EXPECT_EQ(d[16].name, "rightLeft");
    for (const auto& row : d) EXPECT_EQ(row.name, rawValue(row.result));
}

// A level of the wrong type counts as empty and does not fail. In the last document "x" holds a
// text, so only "back" is left and the size is 1.
TEST(SettingsSyncGestures, ReadsOnlyObjectLevels) {
    EXPECT_TRUE(SettingsSync::gestures(docOf(R"({"shared": 1})")).empty());
    EXPECT_TRUE(SettingsSync::gestures(docOf(R"({"shared": {"gestures": []}})")).empty());
    const auto table =
        SettingsSync::gestures(docOf(R"({"shared": {"gestures": {"back": {"up": {"none": true}}, "x": "y"}}})"));
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("back").at("up"), treeOf(R"({"none": true})"));
}

// The null element of "d" stays, because removing it would move the elements after it. The object
// beside it still loses its "e", so the search goes on through arrays.
TEST(SyncDocumentNulls, GoAtEveryDepthOfObjectsButStayInArrays) {
    const auto clean = docOf(R"({"a": null, "b": {"c": null, "d": [null, {"e": null, "f": 1}]}})").withoutNulls();
    EXPECT_EQ(clean, docOf(R"({"b": {"d": [null, {"f": 1}]}})")) << textOf(clean);
}

TEST(SyncDocumentJSON, IsTheBareObjectAndComparesByValue) {
    // Only a JSON object can be a document; a valid array gives nothing.
    EXPECT_FALSE(SyncDocument::fromJSON(testing::jsonOf("[1]")));
    // Numbers compare by value, so 4 equals 4.0, and member order does not count.
    EXPECT_EQ(docOf(R"({"a": 4, "b": {"x": 1, "y": 2}})"), docOf(R"({"b": {"y": 2, "x": 1.0}, "a": 4.0})"));
    // A null member does make a difference here, so nulls have to be taken out before two
    // documents are compared for equal content.
    EXPECT_FALSE(docOf(R"({"a": 4})") == docOf(R"({"a": 4, "b": null})"));
    EXPECT_EQ(textOf(docOf(R"({"a": [1, "x"]})")), R"({"a":[1,"x"]})");
}

// --- Migration -----------------------------------------------------------

constexpr const char* kSchemaOne = R"({
  "schemaVersion": 1,
  "shared": {"gestureDistanceMm": 6},
  "platforms": {
    "mac": {"buttons": {
        "back": {"trigger": "F15", "up": {"type": "keys", "combo": "Cmd+Z"}, "shapes": {"upDown": {"type": "mouse", "button": "middle"}}},
        "forward": {},
        "broken": 7},
      "games": ["a"]},
    "windows": {"buttons": {"back": {"tap": {"type": "run", "path": "C:\\x.exe"}}}}
  }})";

// Both platforms have buttons here, and the mac ones are the source: "tap" of "back" comes out as
// none although the windows part has a program for it.
TEST(SettingsSyncMigration, MacButtonsBecomeSlotsAndTriggers) {
    const SyncDocument out = SettingsSync::migrated(docOf(kSchemaOne));
    const auto table = SettingsSync::gestures(out);
    ASSERT_EQ(table.size(), 2u);  // the button that is not an object is dropped
    // The input sets only "up" and, under shapes, "upDown". Both land in one flat table, and the
    // remaining directions are filled with none to make 17; an empty button gets the full 17 as
    // well.
    EXPECT_EQ(table.at("back").size(), 17u);
    EXPECT_EQ(table.at("forward").size(), 17u);
    EXPECT_EQ(table.at("back").at("up"), treeOf(R"({"keys": "Win+Z", "os": "mac"})"));
    EXPECT_EQ(table.at("back").at("upDown"), treeOf(R"({"mouse": "middle"})"));
    EXPECT_EQ(table.at("back").at("tap"), treeOf(R"({"none": true})"));
    EXPECT_EQ(testing::valueAt(out, {"shared", "gestureDistanceMm"}), JSONValue(6));
    // The buttons table has been replaced by triggers. "forward" names no trigger and gets F13,
    // and games is carried along untouched.
    EXPECT_EQ(testing::valueAt(out, {"platforms", "mac"}),
              treeOf(R"({"triggers": {"back": "F15", "forward": "F13"}, "games": ["a"]})"));
    // The other platform's buttons stay; the version is left as found.
    EXPECT_TRUE(testing::valueAt(out, {"platforms", "windows", "buttons", "back"}));
    EXPECT_EQ(testing::valueAt(out, {"schemaVersion"}), JSONValue(1));
}

// Without mac buttons the windows ones supply the gestures, and their slots carry os "windows".
TEST(SettingsSyncMigration, WindowsButtonsAloneGiveWindowsSlotsAndStay) {
    const SyncDocument in = docOf(R"({"platforms": {"windows": {"buttons": {
        "back": {"up": {"type": "keys", "combo": "Ctrl+C"}, "tap": {"type": "run", "path": "C:\\x.exe"}}}}}})");
    const SyncDocument out = SettingsSync::migrated(in);
    const auto table = SettingsSync::gestures(out);
    ASSERT_EQ(table.size(), 1u);
    // No presets are installed in this test and Ctrl+C comes out as keys; with the copy presets in
    // place the slot table above expects {"preset": "copy"} for the same combo.
    EXPECT_EQ(table.at("back").at("up"), treeOf(R"({"keys": "Ctrl+C", "os": "windows"})"));
    EXPECT_EQ(table.at("back").at("tap"), treeOf(R"({"program": {"path": "C:\\x.exe"}, "os": "windows"})"));
    // The source buttons are not removed, unlike those of mac, so the platforms part has to equal
    // the input.
    EXPECT_EQ(testing::valueAt(out, {"platforms"}), testing::valueAt(in, {"platforms"}));
}

// Gestures and triggers are decided independently: whatever already exists is kept, even with a
// wrong type, and only the missing half is built from the buttons.
TEST(SettingsSyncMigration, GesturesOfAnyTypeStopNewGesturesButNotTriggers) {
    const SyncDocument out = SettingsSync::migrated(docOf(R"({
        "shared": {"gestures": "wrong"},
        "platforms": {"mac": {"buttons": {"back": {"trigger": "F16"}}}}})"));
    EXPECT_EQ(testing::valueAt(out, {"shared", "gestures"}), JSONValue("wrong"));
    EXPECT_EQ(testing::valueAt(out, {"platforms", "mac"}), treeOf(R"({"triggers": {"back": "F16"}})"));

    const SyncDocument withTriggers = SettingsSync::migrated(docOf(R"({
        "platforms": {"mac": {"triggers": {"back": "F18"}, "buttons": {"back": {"trigger": "F16"}}}}})"));
    // The existing F18 beats the F16 of the old button, and the buttons go all the same. The
    // gestures were missing here, so they are still built.
    EXPECT_EQ(testing::valueAt(withTriggers, {"platforms", "mac"}), treeOf(R"({"triggers": {"back": "F18"}})"));
    EXPECT_EQ(SettingsSync::gestures(withTriggers).at("back").size(), 17u);
}

// The windows part still has buttons, but shared.gestures exists, so nothing may be derived from
// them again. Migrating an upgraded document once more must change nothing.
TEST(SettingsSyncMigration, LeavesSchemaTwoAndEmptyDocumentsAlone) {
    const SyncDocument two = docOf(R"({"schemaVersion": 2, "shared": {"gestures": {"back": {"up": {"none": true}}}},
        "platforms": {"mac": {"triggers": {"back": "F13"}, "games": []}, "windows": {"buttons": {"back": {}}}}})");
    EXPECT_EQ(SettingsSync::migrated(two), two);
    EXPECT_EQ(SettingsSync::migrated(SyncDocument()), SyncDocument());
    // Wrong types at three levels: a number for mac, an array for buttons and an array for shared.
    // None offers a button to convert, so the document comes back equal.
    const SyncDocument odd = docOf(R"({"platforms": {"mac": 3, "windows": {"buttons": []}}, "shared": []})");
    EXPECT_EQ(SettingsSync::migrated(odd), odd);
}

}  // namespace
}  // namespace kestrilo
