// The presets file's lenient reader, its two look-ups, and the file we ship.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <set>

#include "core/model/KeyCombo.h"
#include "core/sync/Presets.h"
#include "tests/core/sync/SyncTestSupport.h"
#include "tests/support/SourceRoot.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

// Checks how Presets reads JSON text into a table of actions, how it finds an action by id or by
// key combination, and that the shipped presets file obeys the rules those look-ups need. Named
// rows drive the decoding and matching tests, and the others build small tables inline or in a
// temporary folder. fromData gives nothing for a file it rejects, while load turns the same
// failure into an empty table and a log line.
struct DecodeCase {
    const char* name;
    const char* file;
    std::optional<std::vector<std::string>> ids;  // nothing: the file is rejected
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const DecodeCase& row, std::ostream* out) { *out << row.name; }

class PresetsDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PresetsDecodeTest, KeepsWhatItCanAndRejectsWhatItMust) {
    const auto table = Presets::fromData(GetParam().file);
    // A rejected file and an empty table are different results: a null actions member gives a
    // table without actions, a top-level array gives no table. Once this holds, a present table
    // also means present ids, which the last comparison dereferences.
    ASSERT_EQ(table.has_value(), GetParam().ids.has_value());
    if (!table) return;
    std::vector<std::string> ids;
    for (const auto& a : table->actions) ids.push_back(a.id);
    EXPECT_EQ(ids, *GetParam().ids);
}

// A null element or an object without a usable id is dropped alone, but the number 5 in the list
// rejects the whole file, even after a good entry. The closing lambda makes the row's name part of
// the test's name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, PresetsDecodeTest,
    ::testing::Values(
        DecodeCase{"actionsNull", R"({"actions": null})", std::vector<std::string>{}},
        DecodeCase{"emptyObject", "{}", std::vector<std::string>{}},
        DecodeCase{"notAnObject", "[]", std::nullopt},
        DecodeCase{"notJSON", "{\"actions\": [", std::nullopt},
        DecodeCase{"actionsNotAnArray", R"({"actions": {"id": "a"}})", std::nullopt},
        DecodeCase{"nullElementSkipped", R"({"actions": [null, {"id": "copy"}]})", std::vector<std::string>{"copy"}},
        DecodeCase{"numberElementRejectsAll", R"({"actions": [{"id": "copy"}, 5]})", std::nullopt},
        DecodeCase{"badIdsDropped", R"({"actions": [{"id": 7}, {"id": ""}, {}, {"id": "ok"}]})",
                   std::vector<std::string>{"ok"}},
        DecodeCase{"duplicatesStayInOrder", R"({"actions": [{"id": "b"}, {"id": "a"}, {"id": "b"}]})",
                   std::vector<std::string>{"b", "a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PresetsDecode, ABadShortcutLosesOnlyThatShortcut) {
    // Action a lacks only the mac label. In action b, mac is a number and the windows combo is
    // one, so both shortcuts go, yet the action itself stays and the unknown member extra does no
    // harm.
    const auto table = Presets::fromData(R"({"actions": [
        {"id": "a", "mac": {"combo": "Cmd+C"}, "windows": {"combo": "Ctrl+C", "label": "Copy"}},
        {"id": "b", "mac": 4, "windows": {"combo": 1, "label": "x"}, "extra": true}]})");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->actions.size(), 2u);
    EXPECT_EQ(table->actions[0].mac, std::nullopt);
    EXPECT_EQ(table->actions[0].windows, (Presets::Shortcut{"Ctrl+C", "Copy"}));
    EXPECT_EQ(table->actions[1].mac, std::nullopt);
    EXPECT_EQ(table->actions[1].windows, std::nullopt);
    // Still found by id, never by a mac combination.
    EXPECT_NE(table->action("a"), nullptr);
    EXPECT_EQ(table->matching("Cmd+C", "Copy", "mac"), nullptr);
}

TEST(PresetsLoad, AFileThatCannotBeUsedLogsOnceAndGivesAnEmptyTable) {
    testing::TemporaryFolder root;
    // The log goes to the folder KESTRILO_DATA names, so this lets diagMessages read just what
    // this test caused.
    testing::ScopedEnvironment data("KESTRILO_DATA", root.path().string());
    testing::writeFile(root / "good.json", R"({"actions": [{"id": "copy"}]})");
    testing::writeFile(root / "bad.json", R"({"actions": [5]})");
    testing::writeFile(root / "empty.json", R"({"actions": null})");

    EXPECT_EQ(Presets::load(root / "good.json").actions.size(), 1u);
    EXPECT_TRUE(Presets::load(root / "empty.json").actions.empty());
    // Having no actions is not a failure by itself. This has to be checked before the failing
    // loads below add their lines to the same log.
    EXPECT_TRUE(testing::diagMessages(root.path()).empty());

    EXPECT_TRUE(Presets::load(root / "bad.json").actions.empty());
    EXPECT_TRUE(Presets::load(root / "missing.json").actions.empty());
    // The exact list proves one line for each failing load, in call order, with the same wording
    // for a rejected file and a missing one.
    EXPECT_EQ(testing::diagMessages(root.path()),
              (std::vector<std::string>{"sync: NO PRESETS at " + (root / "bad.json").string(),
                                        "sync: NO PRESETS at " + (root / "missing.json").string()}));
}

// The index is a position in matchTable(), so reordering that table changes what the rows mean; no
// index means that nothing may be found.
struct MatchCase {
    const char* name;
    const char* combo;
    std::optional<std::string> label;
    const char* platform;
    std::optional<std::size_t> index;  // of the action found
};
void PrintTo(const MatchCase& row, std::ostream* out) { *out << row.name; }

// In each action the windows shortcut comes before the mac one. The first two actions share a mac
// combination, spelled in different case, so that only the label can tell them apart.
Presets matchTable() {
    return Presets({{"copy", Presets::Shortcut{"Ctrl+C", "Copy"}, Presets::Shortcut{"Cmd+C", "Copy"}},
                    {"duplicate", std::nullopt, Presets::Shortcut{"cmd+c", "Duplicate"}},
                    {"shot", Presets::Shortcut{"Win+Shift+S", "Snip"}, Presets::Shortcut{"Cmd+Shift+4", "Shot"}},
                    {"play", std::nullopt, Presets::Shortcut{"PlayPause", "Play"}}});
}

class PresetsMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PresetsMatchTest, FindsTheSameCombinationHoweverSpelled) {
    const Presets table = matchTable();
    const auto& row = GetParam();
    // An absent label must stay absent and not become an empty one. The view points into the row's
    // own string, which outlives the call.
    const std::optional<std::string_view> label =
        row.label ? std::optional<std::string_view>(*row.label) : std::nullopt;
    const Presets::Action* found = table.matching(row.combo, label, row.platform);
    if (!row.index) {
        EXPECT_EQ(found, nullptr);
        return;
    }
    ASSERT_NE(found, nullptr);
    // Addresses are compared, as matching points into the table's own actions; the table must
    // therefore outlive the result.
    EXPECT_EQ(found, &table.actions[*row.index]);
}

// Case, spaces, modifier order and Command for Cmd make no difference. The label breaks ties but
// does not filter: "Command+C" with Duplicate gives index 1, while "CMD + c" with the unknown
// label Other falls back to index 0. Ctrl+C finds nothing on mac although the windows side of the
// first action has it.
INSTANTIATE_TEST_SUITE_P(
    Combinations, PresetsMatchTest,
    ::testing::Values(MatchCase{"sameLabel", "Cmd+C", "Copy", "mac", 0},
                      MatchCase{"secondWithEqualLabel", "Command+C", "Duplicate", "mac", 1},
                      MatchCase{"otherLabelGivesFirst", "CMD + c", "Other", "mac", 0},
                      MatchCase{"noLabelGivesFirst", "Cmd+C", std::nullopt, "mac", 0},
                      MatchCase{"modifiersInAnyOrder", "shift+command+4", std::nullopt, "mac", 2},
                      MatchCase{"windowsTable", "Shift+Win+S", std::nullopt, "windows", 2},
                      MatchCase{"macComboOnWindows", "Cmd+Shift+4", std::nullopt, "windows", std::nullopt},
                      MatchCase{"mediaKey", "playpause", std::nullopt, "mac", 3},
                      MatchCase{"otherModifiers", "Ctrl+C", std::nullopt, "mac", std::nullopt},
                      MatchCase{"doesNotParse", "Cmd+Nope", std::nullopt, "mac", std::nullopt},
                      MatchCase{"otherPlatform", "Cmd+C", std::nullopt, "linux", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PresetsLookup, ByIdTakesTheFirstExactMatch) {
    const Presets table({{"a", std::nullopt, Presets::Shortcut{"Cmd+A", "1"}},
                         {"a", std::nullopt, Presets::Shortcut{"Cmd+B", "2"}}});
    ASSERT_NE(table.action("a"), nullptr);
    EXPECT_EQ(table.action("a")->mac->label, "1");
    EXPECT_EQ(table.action("A"), nullptr);
}

TEST(PresetsShipped, EveryPresetWorksOnBothEditionsAndMatchesOnlyItself) {
    const std::filesystem::path file = std::filesystem::path(testing::sourceRoot()) / "resources/wwwroot/presets.json";
    const auto bytes = testing::readFile(file);
    ASSERT_TRUE(bytes) << file;
    const auto table = Presets::fromData(*bytes);
    ASSERT_TRUE(table);
    // A lower bound lets presets be added freely, yet notices if many entries were dropped for bad
    // ids, which fromData does without an error.
    EXPECT_GE(table->actions.size(), 20u);
    std::set<std::string> ids;
    for (const auto& a : table->actions) {
        // insert reports false for an id already seen. As action() returns the first match, a
        // second preset of that name could not be reached by id.
        EXPECT_TRUE(ids.insert(a.id).second) << "two presets named " << a.id;
        // The dereferences below need both shortcuts. A malformed shortcut is dropped silently
        // while decoding, so a missing label in the file shows up here.
        ASSERT_TRUE(a.mac && a.windows) << a.id;
        EXPECT_TRUE(KeyCombo::parse(a.mac->combo)) << a.id;
        EXPECT_TRUE(KeyCombo::parse(a.windows->combo)) << a.id;
        // Another preset with the same combination would take this one's bindings.
        EXPECT_EQ(table->matching(a.mac->combo, std::nullopt, "mac"), &a) << a.id;
        // Without a label the first action with the combination wins, so the later of two presets
        // sharing one gets the other's address and fails.
        EXPECT_EQ(table->matching(a.windows->combo, std::nullopt, "windows"), &a) << a.id;
    }
}

}  // namespace
}  // namespace kestrilo
