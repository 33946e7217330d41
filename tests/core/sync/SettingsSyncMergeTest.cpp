// The three-way merge: units decided one by one against the base, known mice
// by their seen time, and members only other editions model carried along.

#include <gtest/gtest.h>

#include <ostream>

#include "core/sync/SettingsSync.h"
#include "tests/core/sync/SyncTestSupport.h"

namespace kestrilo {
namespace {

using testing::docOf;
using testing::textOf;
using testing::treeOf;

// Feeds JSON literals to SettingsSync::merge and its helpers and compares the parsed results, so
// member order and spacing in the literals do not matter. One table of rows weighs the units of
// base, local and remote against each other; a second covers known mice and runs its rows both
// with and without a base. The remaining tests go one level down: the split of a document into
// units keyed by path, the rebuild from such a table, the foreign members taken from the remote,
// and the choice between two states.
struct MergeCase {
    // Also becomes the test's name suffix through the lambda that closes the table, so it must be
    // unique there and hold no spaces.
    const char* name;
    // std::nullopt is not the same as the empty base "{}": without a base the remote wins a
    // conflict, while against an empty base a local unit counts as changed and wins.
    std::optional<const char*> base;
    const char* local;
    const char* remote;
    const char* merged;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MergeCase; otherwise a failing row would be printed as raw bytes.
void PrintTo(const MergeCase& row, std::ostream* out) { *out << row.name; }

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, DecidesEveryUnitOnItsOwn) {
    const auto& row = GetParam();
    // The explicit optional on one branch gives the conditional a common type with std::nullopt,
    // and docOf runs only if the row has a base.
    const std::optional<SyncDocument> base = row.base ? std::optional<SyncDocument>(docOf(*row.base)) : std::nullopt;
    const SyncDocument merged = SettingsSync::merge(base, docOf(row.local), docOf(row.remote));
    EXPECT_EQ(merged, docOf(row.merged)) << textOf(merged);
}

// Gesture documents of one button "back"; X is "up", Y is "left".
#define G(slots) R"({"shared": {"gestures": {"back": )" slots R"(}}})"
// The expected counterpart of G: a result with any shared unit also gets devices and knownMice,
// empty if neither side filled them.
#define GM(slots) R"({"shared": {"devices": {}, "knownMice": {}, "gestures": {"back": )" slots R"(}}})"
// Three distinct slot values. Adjacent literals join, so G(R"({"up": )" A "}") reads {"shared":
// {"gestures": {"back": {"up": {"mouse": "a"}}}}}.
#define A R"({"mouse": "a"})"
#define B R"({"mouse": "b"})"
#define C R"({"mouse": "c"})"

// In the first row "up" went from a to b only locally and "left" from a to c only remotely, so the
// result takes b and c. In the local deletion row MX is gone locally and unchanged remotely: dpi
// goes, but winOnly is no modelled device key and stays as {"winOnly": 1}, while G has no foreign
// member and vanishes. Nulls are dropped before units are compared, so {"b": {"c": null}} leaves
// "b": {}. A document whose tables are all empty comes out as {}, without the usual devices and
// knownMice.
INSTANTIATE_TEST_SUITE_P(
    Units, MergeTest,
    ::testing::Values(
        MergeCase{"changesOnBothSidesOfDifferentSlotsSurvive", G(R"({"up": )" A R"(, "left": )" A "}"),
                  G(R"({"up": )" B R"(, "left": )" A "}"), G(R"({"up": )" A R"(, "left": )" C "}"),
                  GM(R"({"up": )" B R"(, "left": )" C "}")},
        MergeCase{"theSameSlotChangedOnBothSidesGoesLocal", G(R"({"up": )" A "}"), G(R"({"up": )" B "}"),
                  G(R"({"up": )" C "}"), GM(R"({"up": )" B "}")},
        MergeCase{"aRemoteDeletionOfAnUnchangedUnitRemovesIt",
                  R"({"shared": {"devices": {"MX": {"dpi": 800}}, "colorway": "red"}})",
                  R"({"shared": {"devices": {"MX": {"dpi": 800}}, "colorway": "red"}})",
                  R"({"shared": {"colorway": "red"}})",
                  R"({"shared": {"colorway": "red", "devices": {}, "knownMice": {}}})"},
        MergeCase{"aLocalDeletionWinsButKeepsTheRemotesForeignMembers",
                  R"({"shared": {"devices": {"MX": {"dpi": 800, "winOnly": 1}, "G": {"dpi": 400}}}})",
                  R"({"shared": {"devices": {}}})",
                  R"({"shared": {"devices": {"MX": {"dpi": 800, "winOnly": 1}, "G": {"dpi": 400}}}})",
                  R"({"shared": {"devices": {"MX": {"winOnly": 1}}, "knownMice": {}}})"},
        MergeCase{"noBaseRemoteWinsUnitByUnit", std::nullopt,
                  R"({"shared": {"colorway": "red", "freezeCursor": true}, "mine": 1})",
                  R"({"shared": {"colorway": "blue"}, "theirs": 2})",
                  R"({"shared": {"colorway": "blue", "freezeCursor": true, "devices": {}, "knownMice": {}},
                      "mine": 1, "theirs": 2})"},
        MergeCase{"anEmptyBaseLetsLocalUnitsWin", "{}",
                  R"({"shared": {"colorway": "red"}})",
                  R"({"shared": {"colorway": "blue", "pauseInGames": false}})",
                  R"({"shared": {"colorway": "red", "pauseInGames": false, "devices": {}, "knownMice": {}}})"},
        MergeCase{"windowsPartFollowsTheServerWhenLeftAsInTheBase",
                  R"({"platforms": {"mac": {"games": ["a"]}, "windows": {"x": 1}}})",
                  R"({"platforms": {"mac": {"games": ["b"]}, "windows": {"x": 1}}})",
                  R"({"platforms": {"mac": {"games": ["a"]}, "windows": {"x": 2, "y": [3]}}})",
                  R"({"platforms": {"mac": {"games": ["b"]}, "windows": {"x": 2, "y": [3]}}})"},
        MergeCase{"macTriggersMergePerButton",
                  R"({"platforms": {"mac": {"triggers": {"back": "F13", "forward": "F14"}}}})",
                  R"({"platforms": {"mac": {"triggers": {"back": "F15", "forward": "F14"}}}})",
                  R"({"platforms": {"mac": {"triggers": {"back": "F13", "forward": "F16"}}}})",
                  R"({"platforms": {"mac": {"triggers": {"back": "F15", "forward": "F16"}}}})"},
        MergeCase{"nullsAreGone", std::nullopt, R"({"a": null, "shared": {"colorway": null, "x": 1}})",
                  R"({"b": {"c": null}})", R"({"b": {}, "shared": {"x": 1, "devices": {}, "knownMice": {}}})"},
        MergeCase{"emptyTablesOtherThanMiceDoNotSurvive", std::nullopt,
                  R"({"shared": {"gestures": {}}, "platforms": {"mac": {"triggers": {}}}})", "{}", "{}"},
        MergeCase{"schemaOneInputsAreMigratedFirst", std::nullopt,
                  R"({"shared": {"gestures": 1}, "platforms": {"mac": {"buttons": {"back": {"trigger": "F15"}}}}})",
                  "{}",
                  R"({"shared": {"gestures": 1, "devices": {}, "knownMice": {}},
                      "platforms": {"mac": {"triggers": {"back": "F15"}}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef G
#undef GM
#undef A
#undef B
#undef C

// Known mice never weigh the base: the record seen last wins, the state read last wins.
struct MouseCase {
    const char* name;
    // std::nullopt leaves the mouse out of that side; its knownMice table is then empty, not
    // missing.
    std::optional<const char*> local;
    std::optional<const char*> remote;
    std::optional<const char*> merged;
};
void PrintTo(const MouseCase& row, std::ostream* out) { *out << row.name; }

class KnownMouseMergeTest : public ::testing::TestWithParam<MouseCase> {};

// Puts the entry under "MX" in shared.knownMice. Without an entry the text is {"shared":
// {"knownMice": {}}}, which is how a side that lacks the mouse looks.
std::string mouseDocument(std::optional<const char*> entry) {
    return std::string(R"({"shared": {"knownMice": {)") + (entry ? std::string(R"("MX": )") + *entry : "") + "}}}";
}

TEST_P(KnownMouseMergeTest, KeepsTheNewestRecordWithTheLatestState) {
    const auto& row = GetParam();
    // A base that holds the mouse must make no difference.
    const SyncDocument base = docOf(mouseDocument(R"({"model": "base", "lastSeen": 50})"));
    // The second pass has no base, where an ordinary unit in conflict would go to the remote; a
    // tie in lastSeen must still go to the local record.
    for (const auto& b : {std::optional<SyncDocument>(base), std::optional<SyncDocument>()}) {
        const SyncDocument merged =
            SettingsSync::merge(b, docOf(mouseDocument(row.local)), docOf(mouseDocument(row.remote)));
        const auto entry = testing::valueAt(merged, {"shared", "knownMice", "MX"});
        // Presence is asserted first, so checking entry alone is enough before row.merged is
        // dereferenced.
        ASSERT_EQ(entry.has_value(), row.merged.has_value()) << textOf(merged);
        if (entry) EXPECT_EQ(*entry, treeOf(*row.merged)) << textOf(*entry);
    }
}

// Record and state are decided separately. In tieGoesLocalStateByAt both records have lastSeen
// 100, so model "l" stays, but the remote state with at 9 beats the local one with at 7. A newer
// record without a state takes over the other side's: 101 beats 100, and the local state with at 3
// moves along. A lastSeen of "9999" is text and counts as 0, so it loses to 1. Foreign members
// such as winSerial follow the remote even if the local record wins 9 to 1.
INSTANTIATE_TEST_SUITE_P(
    Mice, KnownMouseMergeTest,
    ::testing::Values(
        MouseCase{"onlyRemoteComesBack", std::nullopt, R"({"model": "r", "lastSeen": 5})",
                  R"({"model": "r", "lastSeen": 5})"},
        MouseCase{"onlyLocalStays", R"({"model": "l", "lastSeen": 5})", std::nullopt,
                  R"({"model": "l", "lastSeen": 5})"},
        MouseCase{"tieGoesLocalStateByAt", R"({"model": "l", "lastSeen": 100, "state": {"dpi": 1, "at": 7}})",
                  R"({"model": "r", "lastSeen": 100, "state": {"dpi": 2, "at": 9}})",
                  R"({"model": "l", "lastSeen": 100, "state": {"dpi": 2, "at": 9}})"},
        MouseCase{"stateTieGoesLocal", R"({"model": "l", "lastSeen": 100, "state": {"dpi": 1, "at": 9}})",
                  R"({"model": "r", "lastSeen": 100, "state": {"dpi": 2, "at": 9}})",
                  R"({"model": "l", "lastSeen": 100, "state": {"dpi": 1, "at": 9}})"},
        MouseCase{"newerRemoteTakesTheLocalState", R"({"model": "l", "lastSeen": 100, "state": {"dpi": 1, "at": 3}})",
                  R"({"model": "r", "lastSeen": 101})",
                  R"({"model": "r", "lastSeen": 101, "state": {"dpi": 1, "at": 3}})"},
        MouseCase{"aStringLastSeenCountsAsZero", R"({"model": "l", "lastSeen": "9999"})",
                  R"({"model": "r", "lastSeen": 1})", R"({"model": "r", "lastSeen": 1})"},
        MouseCase{"foreignKeysComeFromTheRemoteEvenWhenLocalWins",
                  R"({"model": "l", "lastSeen": 9, "winSerial": "mine"})",
                  R"({"model": "r", "lastSeen": 1, "winSerial": "theirs", "winOnly": true})",
                  R"({"model": "l", "lastSeen": 9, "winSerial": "theirs", "winOnly": true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Local equals the base and the remote lacks the mouse, which for an ordinary unit means a remote
// deletion and removes it. A known mouse has to survive this, since its absence on one side is not
// taken as a deletion.
TEST(SettingsSyncMerge, AKnownMouseIsNeverRemovedAgainstTheBase) {
    const SyncDocument base = docOf(mouseDocument(R"({"lastSeen": 1})"));
    const SyncDocument deletedRemotely = docOf(mouseDocument(std::nullopt));
    const SyncDocument merged = SettingsSync::merge(base, base, deletedRemotely);
    EXPECT_TRUE(testing::valueAt(merged, {"shared", "knownMice", "MX"})) << textOf(merged);
}

// The only shared unit is unchanged locally and deleted remotely, so it goes. With no shared unit
// left, the empty devices and knownMice are not added either, and "x" stands alone.
TEST(SettingsSyncMerge, NoSharedUnitLeftMeansNoShared) {
    const SyncDocument base = docOf(R"({"shared": {"colorway": "red"}, "x": 1})");
    const SyncDocument merged = SettingsSync::merge(base, base, docOf(R"({"x": 1})"));
    EXPECT_EQ(merged, docOf(R"({"x": 1})")) << textOf(merged);
}

// The depth depends on the table: devices split by mouse, triggers by button, gestures by button
// and slot, while games and the windows part stay whole. "odd" holds a number instead of slots and
// so becomes a unit at button level. The empty knownMice gives no unit at all.
TEST(SettingsSyncUnits, SplitsTheDocumentAsDeepAsItsTablesGo) {
    const auto table = SettingsSync::units(docOf(R"({
      "schemaVersion": 2,
      "shared": {"gestureDistanceMm": 8, "devices": {"MX": {"dpi": 1600}}, "knownMice": {},
                 "gestures": {"back": {"up": {"none": true}, "left": {"mouse": "x"}}, "odd": 3}},
      "platforms": {"mac": {"triggers": {"back": "F13"}, "games": ["a"]}, "windows": {"w": 1}}})"));
    std::vector<SettingsSync::Path> paths;
    // The paths are compared in the table's own order, which is lexicographic: gestureDistanceMm
    // precedes gestures because "D" sorts before "s".
    for (const auto& [path, value] : table) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<SettingsSync::Path>{
                         {"platforms", "mac", "games"},
                         {"platforms", "mac", "triggers", "back"},
                         {"platforms", "windows"},
                         {"schemaVersion"},
                         {"shared", "devices", "MX"},
                         {"shared", "gestureDistanceMm"},
                         {"shared", "gestures", "back", "left"},
                         {"shared", "gestures", "back", "up"},
                         {"shared", "gestures", "odd"},
                     }));
    // An absent document has no units and is not an error, which lets a missing base be split like
    // any other.
    EXPECT_TRUE(SettingsSync::units(std::nullopt).empty());
}

// The two units contradict each other: "back" cannot be a text and also contain "up". The deeper
// one wins and the text is lost. document() also adds the empty devices and knownMice, as the
// shared object is not empty.
TEST(SettingsSyncDocument, APathThroughANonObjectReplacesIt) {
    SettingsSync::Units table;
    table[{"shared", "gestures", "back"}] = JSONValue("text");
    table[{"shared", "gestures", "back", "up"}] = treeOf(R"({"none": true})");
    const SyncDocument rebuilt = SettingsSync::document(table);
    EXPECT_EQ(rebuilt, docOf(R"({"shared": {"gestures": {"back": {"up": {"none": true}}}, "devices": {},
                                            "knownMice": {}}})"))
        << textOf(rebuilt);
}

// The first argument is the value decided on, the second the remote's, the third the modelled
// keys. dpi is modelled and stays 5; stray is not modelled and the remote lacks it, so it goes;
// winOnly comes from the remote.
TEST(SettingsSyncUnknown, RestoresOnlyTheRemotesUnmodelledMembers) {
    const auto& keys = SettingsSync::deviceKeys();
    const auto remote = treeOf(R"({"dpi": 1, "winOnly": 2})");
    EXPECT_EQ(SettingsSync::unknown(treeOf(R"({"dpi": 5, "stray": 1})"), remote, keys),
              treeOf(R"({"dpi": 5, "winOnly": 2})"));
    // A deleted value leaves just the remote's foreign members behind, and nothing at all if the
    // remote has none, so the unit then disappears.
    EXPECT_EQ(SettingsSync::unknown(std::nullopt, remote, keys), treeOf(R"({"winOnly": 2})"));
    EXPECT_EQ(SettingsSync::unknown(std::nullopt, treeOf(R"({"dpi": 1})"), keys), std::nullopt);
    // Members can only be exchanged between two objects. If either side is something else, the
    // first value passes unchanged, which is why stray survives beside the remote text "x".
    EXPECT_EQ(SettingsSync::unknown(JSONValue(4), remote, keys), JSONValue(4));
    EXPECT_EQ(SettingsSync::unknown(treeOf(R"({"stray": 1})"), JSONValue("x"), keys), treeOf(R"({"stray": 1})"));
}

// A null state must not beat a real one, whichever side it is on.
TEST(SettingsSyncLatest, NullCountsAsAbsent) {
    const auto state = treeOf(R"({"at": 1})");
    EXPECT_EQ(SettingsSync::latest(JSONValue(), state), state);
    EXPECT_EQ(SettingsSync::latest(state, JSONValue()), state);
    EXPECT_EQ(SettingsSync::latest(std::nullopt, std::nullopt), std::nullopt);
    // A time given as text does not count: the state with at 1 wins although the other says "9".
    EXPECT_EQ(SettingsSync::latest(treeOf(R"({"at": "9"})"), state), state);
}

}  // namespace
}  // namespace kestrilo
