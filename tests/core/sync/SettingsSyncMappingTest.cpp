// Settings into the document and back: what travels, what is carried for
// other editions, and how bindings this edition cannot perform pass through.

#include <gtest/gtest.h>

#include "core/model/AppSettings.h"
#include "core/store/SettingsStore.h"
#include "core/sync/SettingsSync.h"
#include "tests/core/sync/SyncTestSupport.h"

namespace kestrilo {
namespace {

using testing::docOf;
using testing::textOf;
using testing::treeOf;
using testing::valueAt;

// Checks how SettingsSync turns AppSettings into a SyncDocument and back. extract writes local
// settings over a base document and carries members this edition does not model; merge joins the
// local and remote documents against the last agreed one; apply lays a document over local
// settings. kept records which local binding stands in for each slot that cannot be performed
// here, and the next extract needs that record to tell an untouched binding from one the user
// changed. Most tests start from the normalized defaults and compare parts of the resulting tree
// with JSON text.
AppSettings defaults() { return SettingsStore::normalize(AppSettings{}); }

// Searches the whole tree depth first. object() and array() give a null pointer for values of
// another kind, so a plain scalar reaches the final false, as do an empty object and an empty
// array.
bool holdsNull(const JSONValue& v) {
    if (v.isNull()) return true;
    if (const auto* o = v.object())
        for (const auto& [key, member] : *o)
            if (holdsNull(member)) return true;
    if (const auto* a = v.array())
        for (const auto& element : *a)
            if (holdsNull(element)) return true;
    return false;
}

TEST(SettingsSyncExtract, DefaultsWithoutABase) {
    const AppSettings settings = defaults();
    const SyncDocument doc = SettingsSync::extract(settings, std::nullopt, {});
    // A setting without a value has to be left out of the document, at whatever depth, and not
    // written as null.
    EXPECT_FALSE(holdsNull(JSONValue(doc.root))) << textOf(doc);
    EXPECT_EQ(valueAt(doc, {"schemaVersion"}), JSONValue(2));
    for (const char* scalar : {"gestureDistanceMm", "freezeCursor", "fireWhileHolding", "pauseInGames",
                               "pauseInFullscreen", "colorway"})
        EXPECT_TRUE(valueAt(doc, {"shared", scalar})) << scalar;
    // Empty tables are still written, as {}. The difference matters to apply, where an empty
    // devices object clears the local overrides and a missing one leaves them alone.
    EXPECT_EQ(valueAt(doc, {"shared", "devices"}), treeOf("{}"));
    EXPECT_EQ(valueAt(doc, {"shared", "knownMice"}), treeOf("{}"));
    const auto table = SettingsSync::gestures(doc);
    ASSERT_EQ(table.size(), 4u);
    for (const char* button : {"back", "forward", "gesture", "modeShift"}) {
        ASSERT_TRUE(table.contains(button)) << button;
        EXPECT_EQ(table.at(button).size(), 17u) << button;
        // A button's trigger is stored under its platform, while its gesture slots go into the
        // shared part that the editions have in common.
        EXPECT_EQ(valueAt(doc, {"platforms", "mac", "triggers", button}),
                  JSONValue(settings.buttons.at(button).trigger));
    }
    EXPECT_EQ(valueAt(doc, {"shared", "gestures", "modeShift", "tap"}), treeOf(R"({"mouse": "SmartShift"})"));
    JSONValue::Array games(settings.games.begin(), settings.games.end());
    EXPECT_EQ(valueAt(doc, {"platforms", "mac", "games"}), JSONValue(games));
}

// Mixes members this edition models with ones it does not. Among the devices, "MX Master 3" has
// both kinds, "Gone" only a modelled one and "WinOnly" only a foreign one, so each ends
// differently when extracted over. The mice differ in the same way: one is also known locally, the
// other is not.
constexpr const char* kForeignBase = R"({
  "schemaVersion": 2, "top": "carried",
  "shared": {"other": [1], "colorway": "red",
    "devices": {"MX Master 3": {"dpi": 1000, "winCurve": 2}, "Gone": {"dpi": 400}, "WinOnly": {"winCurve": 1}},
    "knownMice": {"Elsewhere": {"model": "other", "lastSeen": 5, "winId": "w"},
                  "MX Master 3": {"model": "mx-master", "lastSeen": 10, "winId": "x"}},
    "gestures": {"penButton": {"tap": {"mouse": "a"}}, "back": {"extraDirection": {"mouse": "z"}}}},
  "platforms": {"windows": {"anything": true}, "mac": {"buttons": {"back": {}}, "other": 1, "triggers": {"penButton": "F1"}}}
})";

TEST(SettingsSyncExtract, CarriesWhatThisEditionDoesNotModel) {
    AppSettings settings = defaults();
    // Only this device has a local override. Its dpi of 1600 replaces the base's 1000 beside the
    // carried winCurve, while "Gone" loses its dpi, has nothing left and disappears.
    settings.devices["MX Master 3"].dpi = 1600;
    KnownMouse seen;
    seen.model = "mx-master";
    // Later than the base's 10, so the local record wins; the base's winId still survives beside
    // it.
    seen.lastSeen = 20;
    settings.knownMice["MX Master 3"] = seen;
    const SyncDocument doc = SettingsSync::extract(settings, docOf(kForeignBase), {});

    EXPECT_EQ(valueAt(doc, {"top"}), JSONValue("carried"));
    EXPECT_EQ(valueAt(doc, {"shared", "other"}), treeOf("[1]"));
    // colorway is modelled, so the local value replaces "red", although its unknown neighbour in
    // the same object is carried.
    EXPECT_EQ(valueAt(doc, {"shared", "colorway"}), JSONValue(settings.colorway));
    EXPECT_EQ(valueAt(doc, {"platforms", "windows"}), treeOf(R"({"anything": true})"));
    EXPECT_EQ(valueAt(doc, {"platforms", "mac", "other"}), JSONValue(1));
    // Not everything under mac is carried: the buttons member goes, and so does the trigger of a
    // button these settings lack. The unknown member beside them stays, and so do that same
    // button's shared gestures.
    EXPECT_FALSE(valueAt(doc, {"platforms", "mac", "buttons"}));
    EXPECT_FALSE(valueAt(doc, {"platforms", "mac", "triggers", "penButton"}));
    EXPECT_EQ(valueAt(doc, {"shared", "gestures", "penButton"}), treeOf(R"({"tap": {"mouse": "a"}})"));
    EXPECT_EQ(valueAt(doc, {"shared", "gestures", "back", "extraDirection"}), treeOf(R"({"mouse": "z"})"));
    // Devices: local fields replace the modelled ones; a removed override
    // vanishes unless other editions' members remain.
    EXPECT_EQ(valueAt(doc, {"shared", "devices"}),
              treeOf(R"({"MX Master 3": {"dpi": 1600, "winCurve": 2}, "WinOnly": {"winCurve": 1}})"));
    // Known mice: one seen here later replaces the modelled members; one
    // never seen here stays.
    EXPECT_EQ(valueAt(doc, {"shared", "knownMice"}),
              treeOf(R"({"Elsewhere": {"model": "other", "lastSeen": 5, "winId": "w"},
                         "MX Master 3": {"model": "mx-master", "buttons": [], "lastSeen": 20, "winId": "x"}})"));
}

TEST(SettingsSyncExtract, ABaseSlotMeaningTheLocalActionIsNotRewritten) {
    testing::ScopedPresets presets(testing::copyPresets());
    AppSettings settings = defaults();
    settings.buttons["back"].up = GestureAction::keys("Cmd+C", "Copy");
    settings.buttons["back"].down = GestureAction::keys("Win+Shift+T");
    settings.buttons["back"].left = GestureAction::keys("Cmd+K");
    // Each slot is compared by meaning. The preset copy stands for Cmd+C here, and Ctrl on Windows
    // corresponds to Cmd on the mac, which the document spells Win, so up and down already say
    // what the local bindings say. Only left differs, K against Shift and T, and is rewritten as
    // Win+K with os mac.
    const SyncDocument base = docOf(R"({"shared": {"gestures": {"back": {
        "up": {"preset": "copy"},
        "down": {"keys": "Ctrl+Shift+T", "os": "windows"},
        "left": {"keys": "Ctrl+Shift+T", "os": "windows"}}}}})");
    // The kept table is empty, so the slots survive through their meaning alone.
    const SyncDocument doc = SettingsSync::extract(settings, base, {});
    EXPECT_EQ(valueAt(doc, {"shared", "gestures", "back", "up"}), treeOf(R"({"preset": "copy"})"));
    EXPECT_EQ(valueAt(doc, {"shared", "gestures", "back", "down"}),
              treeOf(R"({"keys": "Ctrl+Shift+T", "os": "windows"})"));
    EXPECT_EQ(valueAt(doc, {"shared", "gestures", "back", "left"}), treeOf(R"({"keys": "Win+K", "os": "mac"})"));
}

// The decisive round trip: bindings of the other edition pass through this
// computer unchanged, and give way once the user binds something here.
TEST(SettingsSyncRoundTrip, ForeignSlotsSurviveUntilTheUserRebindsThem) {
    // The Windows-only preset has no mac shortcut, and the Windows key cannot be converted.
    testing::ScopedPresets presets(testing::copyPresets());
    const JSONValue preset = treeOf(R"({"preset": "snap"})");
    const JSONValue windowsKeys = treeOf(R"({"keys": "Win+E", "os": "windows"})");
    const JSONValue program = treeOf(R"({"program": {"path": "C:\\Tools\\x.exe"}, "os": "windows"})");

    AppSettings local = defaults();
    // Stands for the document both sides last agreed on; the remote one below starts as a copy of
    // it and gets three foreign slots.
    const SyncDocument mine = SettingsSync::extract(local, std::nullopt, {});
    JSONValue::Object root = mine.root;
    SyncDocument remote = mine;
    {
        // Every level is copied, changed and then stored in its parent, from the innermost
        // outwards. If one of the stores were left out, the remote document would silently stay
        // equal to mine and the test would prove nothing.
        JSONValue::Object shared = *root.at("shared").object();
        JSONValue::Object gestures = *shared.at("gestures").object();
        JSONValue::Object back = *gestures.at("back").object();
        back["up"] = preset;
        back["leftRight"] = windowsKeys;
        back["tap"] = program;
        gestures["back"] = back;
        shared["gestures"] = gestures;
        root["shared"] = shared;
        remote = SyncDocument(root);
    }

    // Pull: merge against the last agreed document, apply, remember the stand-ins.
    const SyncDocument merged = SettingsSync::merge(mine, SettingsSync::extract(local, mine, {}), remote);
    // Local settings have not changed since the agreed document, so the merge takes the remote's
    // three slots. apply cannot perform them and leaves the local bindings where they were.
    const AppSettings applied = SettingsSync::apply(merged, local);
    EXPECT_EQ(applied, local);  // nothing here can perform those slots
    // Needs the settings as they are after apply, because each entry notes the local binding now
    // standing in for a foreign slot: here up, leftRight and tap.
    const SettingsSync::Gestures kept = SettingsSync::kept(remote, applied, merged);
    ASSERT_TRUE(kept.contains("back"));
    EXPECT_EQ(kept.at("back").size(), 3u);

    // The next extraction sends them back untouched.
    const SyncDocument again = SettingsSync::extract(applied, remote, kept);
    EXPECT_EQ(again, remote) << textOf(again);

    // The user binds something else to two of them here.
    AppSettings rebound = applied;
    rebound.buttons["back"].up = GestureAction::mouse("middle");
    rebound.buttons["back"].set(GestureResult::leftRight, GestureAction::keys("Cmd+K"));
    // up and leftRight no longer equal their kept entries, so they count as the user's choice and
    // are written. tap still equals its entry and goes back as the program.
    const SyncDocument after = SettingsSync::extract(rebound, remote, kept);
    EXPECT_EQ(valueAt(after, {"shared", "gestures", "back", "up"}), treeOf(R"({"mouse": "middle"})"));
    EXPECT_EQ(valueAt(after, {"shared", "gestures", "back", "leftRight"}),
              treeOf(R"({"keys": "Win+K", "os": "mac"})"));
    EXPECT_EQ(valueAt(after, {"shared", "gestures", "back", "tap"}), program);

    // Without a kept entry a foreign slot gives way at once.
    const SyncDocument unkept = SettingsSync::extract(applied, remote, {});
    EXPECT_EQ(unkept, mine) << textOf(unkept);
}

TEST(SettingsSyncKept, WithoutMergedRecordsEveryForeignSlotOfButtonsHere) {
    const SyncDocument doc = docOf(R"({"shared": {"gestures": {
        "back": {"up": {"program": {}, "os": "windows"}, "down": {"mouse": "x"}, "nonsense": {"x": 1}},
        "penButton": {"up": {"program": {}, "os": "windows"}}}}})");
    const AppSettings settings = defaults();
    const auto table = SettingsSync::kept(doc, settings, std::nullopt);
    // Of the four slots only up of back counts: down is a mouse action without a foreign os,
    // nonsense is not the name of a slot, and penButton is not a button of these settings.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("back").size(), 1u);
    // The entry holds the local binding in document form and not the foreign slot, since it is the
    // local side that extract later checks for a change.
    EXPECT_EQ(table.at("back").at("up"), SettingsSync::slot(settings.buttons.at("back").up, "mac"));

    // A foreign slot that the merge replaced gets no entry.
    const SyncDocument merged = docOf(R"({"shared": {"gestures": {"back": {"up": {"mouse": "y"}}}}})");
    // The merge put a mouse action where the Windows program was, so there is no longer a foreign
    // slot to stand in for.
    EXPECT_TRUE(SettingsSync::kept(doc, settings, merged).empty());
}

TEST(SettingsSyncApply, ChangesOnlyWhatTheDocumentSaysAndCanBePerformed) {
    AppSettings local = defaults();
    local.devices["MX"].dpi = 1200;
    // Gives the second document below a binding to remove with none.
    local.buttons["back"].set(GestureResult::upDown, GestureAction::mouse("middle"));
    local.games = {"mine.exe"};

    // Every value here has the wrong type or belongs to a button missing locally. Each is ignored
    // by itself and the local value stays; the number 1, for one, is not read as true for
    // freezeCursor.
    const AppSettings same = SettingsSync::apply(docOf(R"({
        "shared": {"gestureDistanceMm": "far", "freezeCursor": 1, "colorway": 5,
                   "gestures": {"penButton": {"up": {"mouse": "x"}}}},
        "platforms": {"mac": {"triggers": {"back": 7, "penButton": "F1"}, "games": "none"}}})"),
                                                 local);
    EXPECT_EQ(same, local);

    const AppSettings changed = SettingsSync::apply(docOf(R"({
        "shared": {"gestureDistanceMm": 50, "freezeCursor": false, "colorway": "white", "devices": {},
                   "gestures": {"back": {"upDown": {"none": true}, "tap": {"none": true}, "up": {"mouse": "left"},
                                         "extra": {"mouse": "x"}}}},
        "platforms": {"mac": {"triggers": {"back": "F19"}, "games": ["a", 3, "b"]}}})"),
                                                    local);
    // The document's 50 is not taken as it stands: the applied distance is 20.
    EXPECT_EQ(changed.gestureDistanceMm, 20);
    EXPECT_FALSE(changed.freezeCursor);
    EXPECT_EQ(changed.colorway, "white");
    // The devices object is present but empty, so the local override of 1200 goes. The first
    // document had no devices member and left it alone.
    EXPECT_TRUE(changed.devices.empty());
    // A shape set to none loses its entry in the map, whereas tap is a field of its own and
    // remains with the type none.
    EXPECT_FALSE(changed.buttons.at("back").shapes.contains("upDown"));
    EXPECT_EQ(changed.buttons.at("back").tap.type, ActionType::none);
    EXPECT_EQ(changed.buttons.at("back").up, GestureAction::mouse("left"));
    EXPECT_EQ(changed.buttons.at("back").trigger, "F19");
    // The list replaces the local one instead of adding to it, so mine.exe is gone, and the number
    // between the two names is skipped.
    EXPECT_EQ(changed.games, (std::vector<std::string>{"a", "b"}));

    // A device entry of members this edition does not model leaves no override here.
    const AppSettings foreignDevice =
        SettingsSync::apply(docOf(R"({"shared": {"devices": {"MX": {"winCurve": 1}}}})"), local);
    // The local dpi of 1200 does not survive either, because the document names the device without
    // one.
    EXPECT_TRUE(foreignDevice.devices.empty());
}

TEST(SettingsSyncApply, TheSameBindingKeepsItsLocalSpellingAndLabel) {
    AppSettings local = defaults();
    local.buttons["back"].up = GestureAction::keys("shift+cmd+K", "Mine");
    const AppSettings after = SettingsSync::apply(
        docOf(R"({"shared": {"gestures": {"back": {"up": {"keys": "Shift+Win+K", "os": "mac", "label": "Mine"}}}}})"),
        local);
    // "Shift+Win+K" with os mac is how the document spells shift+cmd+K. The binding is therefore
    // unchanged, and the whole local action stays, not the document's spelling of it.
    EXPECT_EQ(after.buttons.at("back").up, local.buttons.at("back").up);
}

TEST(SettingsSyncApply, KnownMiceMergeByTheirSeenTime) {
    AppSettings local = defaults();
    KnownMouse mine;
    mine.model = "mx-master";
    mine.lastSeen = 100;
    local.knownMice["MX"] = mine;
    // MX was seen here at 100, after the document's 50, so the local record stays. G is unknown
    // here and is added, and Bad is not an object and is skipped, which leaves two mice.
    const AppSettings after = SettingsSync::apply(docOf(R"({"shared": {"knownMice": {
        "MX": {"model": "other", "lastSeen": 50}, "G": {"model": "superlight", "lastSeen": 7}, "Bad": 3}}})"),
                                                  local);
    ASSERT_EQ(after.knownMice.size(), 2u);
    EXPECT_EQ(after.knownMice.at("MX").model, "mx-master");
    EXPECT_EQ(after.knownMice.at("G").lastSeen, 7);
}

}  // namespace
}  // namespace kestrilo
