/*
 * Checks the records kept of mice seen before: how one is made from a MouseInfo, when a new
 * sighting is worth saving, how two maps of records are merged, and their JSON form. Records are
 * keyed by model name, and each carries an optional MouseState with a time of its own. That time
 * says when the values were first seen as they are, so it can be older than the record's lastSeen.
 * The tests pass the clock in as a number, which makes each interval exact.
 */
#include "core/model/KnownMouse.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/model/MouseInfo.h"
#include "tests/support/JsonText.h"

namespace kestrilo {
namespace {

using testing::compactText;
using testing::decodeText;

// Times here are in milliseconds.
constexpr std::int64_t kMinute = 60000;

// The baseline mouse: tests change battery or dpi alone to make one difference from a stored
// record. Its name ends in "For Business", so its key in the map is the shorter "MX Master 3S".
MouseInfo master(std::optional<std::int64_t> battery = 80, std::optional<std::int64_t> dpi = 800) {
    MouseInfo m("c548-1", "MX Master 3S For Business", "Bolt Receiver");
    m.battery = battery;
    m.dpi = dpi;
    return m;
}

TEST(KnownMouse, RecordOfAMouse) {
    const KnownMouse k = KnownMouse::of(master(), 1000);
    EXPECT_EQ(k.model, "mx-master");
    // No diverted buttons were set, so gesture and modeShift come with the mx-master kind.
    EXPECT_EQ(k.buttons, (std::vector<std::string>{"gesture", "modeShift", "back", "forward"}));
    EXPECT_EQ(k.lastSeen, 1000);
    EXPECT_EQ(k.battery, 80);
    ASSERT_TRUE(k.state);
    EXPECT_EQ(k.state->dpi, 800);
    EXPECT_EQ(k.state->at, 1000);

    MouseInfo lift("ble-b031", "Lift", "Bluetooth");
    lift.divertedButtons = {"modeShift", "other"};
    lift.smartShift = SmartShiftState{true, "ratchet", true, std::nullopt};  // no sensitivity: no values
    const KnownMouse l = KnownMouse::of(lift, 5);
    EXPECT_EQ(l.model, "other");
    // For this kind the list starts from the diverted buttons: modeShift is kept, "other" is
    // dropped, and back and forward are added.
    EXPECT_EQ(l.buttons, (std::vector<std::string>{"modeShift", "back", "forward"}));
    // With no dpi, no report rate and no usable smartShift there is nothing to record, so the
    // state is absent instead of empty.
    EXPECT_EQ(l.state, std::nullopt);
}

TEST(KnownMouse, SeenIsKeyedByModelName) {
    // The stored map is empty, so this first sighting is saved although the mouse did not just
    // come online.
    auto map = KnownMouse::seen(master(), false, {}, 1000);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_TRUE(map->contains("MX Master 3S"));
}

struct SightingCase {
    const char* name;
    std::int64_t storedLastSeen;
    std::int64_t now;
    bool cameOnline;
    std::optional<std::int64_t> battery;
    // Whether seen returns a map to store; no value means there is nothing to write.
    bool saves;
};

TEST(KnownMouse, SeenSavesAtMostOncePerIntervalAndOnlyOnChange) {
    const std::int64_t t0 = 1'700'000'000'000;
    // The interval is ten minutes with its end included: a new battery level is held back at 5 and
    // saved at 10. After it, a change or coming online is needed as well. In the last two rows a
    // plain now minus lastSeen would overflow 64 bits, and they must still count as elapsed.
    const SightingCase cases[] = {
        {"new battery 5 minutes later", t0, t0 + 5 * kMinute, false, 70, false},
        {"new battery 10 minutes later", t0, t0 + 10 * kMinute, false, 70, true},
        {"unchanged, long ago, not newly online", t0, t0 + 1000 * kMinute, false, 80, false},
        {"unchanged, newly online, older than the interval", t0, t0 + 11 * kMinute, true, 80, true},
        {"newly online within the interval", t0, t0 + 9 * kMinute, true, 70, false},
        {"no battery reading keeps the stored one", t0, t0 + 11 * kMinute, false, std::nullopt, false},
        // A lastSeen ahead of the clock counts as elapsed instead of freezing the record.
        {"stored time in the future", t0 + 1000 * kMinute, t0, false, 70, true},
        {"stored time far in the past", std::numeric_limits<std::int64_t>::min(), t0, false, 70, true},
        {"now far past a negative record", -t0, std::numeric_limits<std::int64_t>::max(), false, 70, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored battery is 80, so a row with 70 is a change and a row with 80 is not.
        KnownMouse::Map stored{{"MX Master 3S", KnownMouse::of(master(80), c.storedLastSeen)}};
        auto result = KnownMouse::seen(master(c.battery), c.cameOnline, stored, c.now);
        ASSERT_EQ(result.has_value(), c.saves);
        if (!c.saves) continue;
        const KnownMouse& k = result->at("MX Master 3S");
        EXPECT_EQ(k.lastSeen, c.now);
        EXPECT_EQ(k.battery, c.battery.value_or(80));
        // Values unchanged since the first sighting keep their time.
        EXPECT_EQ(k.state->at, c.storedLastSeen);
    }
}

TEST(KnownMouse, ChangedValuesWithinTheWindowAreWrittenOnlyIfStillShownAfterIt) {
    const std::int64_t t0 = 1'000'000;
    KnownMouse::Map stored{{"MX Master 3S", KnownMouse::of(master(80, 800), t0)}};
    // The record is not touched when a sighting is held back, so the next call still compares with
    // 800.
    EXPECT_FALSE(KnownMouse::seen(master(80, 1600), false, stored, t0 + 5 * kMinute));
    // Back to 800 after the window: nothing changed against the stored record.
    EXPECT_FALSE(KnownMouse::seen(master(80, 800), false, stored, t0 + 11 * kMinute));
    auto changed = KnownMouse::seen(master(80, 1600), false, stored, t0 + 11 * kMinute);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->at("MX Master 3S").state->dpi, 1600);
    // New values take the time of the sighting that saved them.
    EXPECT_EQ(changed->at("MX Master 3S").state->at, t0 + 11 * kMinute);
}

TEST(KnownMouse, SightingWithoutValuesKeepsTheStoredState) {
    KnownMouse::Map stored{{"MX Master 3S", KnownMouse::of(master(80, 800), 0)}};
    // The battery going from 80 to 60 causes the save; the missing dpi must not wipe the stored
    // 800 or its time.
    auto result = KnownMouse::seen(master(60, std::nullopt), false, stored, 20 * kMinute);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("MX Master 3S").state, stored.at("MX Master 3S").state);
}

TEST(KnownMouse, MergedTakesFieldsFromTheLaterRecordAndTheLaterState) {
    KnownMouse x{"mx-master", {"back", "forward"}, 100, 50, MouseState{800, std::nullopt, std::nullopt, 10}};
    KnownMouse y{"other", {"gesture", "back", "forward"}, 100, 20, MouseState{1600, std::nullopt, std::nullopt, 30}};
    KnownMouse z{"superlight", {}, 1, std::nullopt, std::nullopt};
    // A name found in only one map is carried over as it is, which makes three entries.
    auto m = KnownMouse::merged({{"A", x}, {"Only local", z}}, {{"A", y}, {"Only remote", z}});
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("A").model, "mx-master");  // equal lastSeen: the first map's fields
    EXPECT_EQ(m.at("A").battery, 50);
    EXPECT_EQ(m.at("A").state->dpi, 1600);  // the state with the larger `at`
    // Now the two choices part: y has the later lastSeen, 200 against 100, and gives the fields,
    // but its state is older, 5 against 10, so the state comes from x.
    y.lastSeen = 200;
    y.state->at = 5;
    m = KnownMouse::merged({{"A", x}}, {{"A", y}});
    EXPECT_EQ(m.at("A").model, "other");
    EXPECT_EQ(m.at("A").state->dpi, 800);
    y.state->at = 10;  // a tie on `at` keeps the first map's state
    EXPECT_EQ(KnownMouse::merged({{"A", x}}, {{"A", y}}).at("A").state->dpi, 800);
}

// For reported the first argument is the new reading and the second the stored state; latest goes
// by time alone.
TEST(MouseState, ReportedAndLatest) {
    const MouseState a{800, std::nullopt, 500, 10};
    const MouseState sameLater{800, std::nullopt, 500, 99};
    const MouseState other{1600, std::nullopt, 500, 99};
    EXPECT_EQ(MouseState::reported(std::nullopt, a), a);
    EXPECT_EQ(MouseState::reported(a, std::nullopt), a);
    // Equal values keep the stored time 10 and not 99, so that a repeated reading does not look
    // like a change.
    EXPECT_EQ(MouseState::reported(sameLater, a), a);
    EXPECT_EQ(MouseState::reported(other, a), other);
    EXPECT_EQ(MouseState::latest(a, std::nullopt), a);
    EXPECT_EQ(MouseState::latest(std::nullopt, a), a);
    EXPECT_EQ(MouseState::latest(a, other), other);
    EXPECT_FALSE(a.sameValues(std::nullopt));
    EXPECT_TRUE(a.sameValues(sameLater));
}

TEST(KnownMouse, JSONForms) {
    // A state leaves out the values it lacks and writes just its time, whereas a KnownMouse writes
    // null for a missing battery or state.
    EXPECT_EQ(compactText(MouseState{}.toJSON()), R"({"at":0})");
    EXPECT_EQ(compactText(MouseState{800, SmartShiftSettings{true, 10}, 1000, 7}.toJSON()),
              R"({"dpi":800,"smartShift":{"auto":true,"sensitivity":10},"reportRateHz":1000,"at":7})");
    EXPECT_EQ(compactText(KnownMouse{}.toJSON()),
              R"({"model":"other","buttons":[],"lastSeen":0,"battery":null,"state":null})");

    auto k = decodeText<KnownMouse>(R"({"buttons":["gesture",null,"back"],"state":{"dpi":"x","at":5},"battery":7.5})");
    ASSERT_TRUE(k);
    // A null among the buttons is skipped, but in the case below the number 3 empties the whole
    // list.
    EXPECT_EQ(k->buttons, (std::vector<std::string>{"gesture", "back"}));
    EXPECT_EQ(k->model, "other");
    // 7.5 is not a whole number, so the battery is unset and not rounded.
    EXPECT_EQ(k->battery, std::nullopt);
    ASSERT_TRUE(k->state);
    EXPECT_EQ(k->state->dpi, std::nullopt);
    EXPECT_EQ(k->state->at, 5);
    EXPECT_TRUE(decodeText<KnownMouse>(R"({"buttons":["gesture",3],"state":[]})")->buttons.empty());
    EXPECT_EQ(decodeText<KnownMouse>(R"({"state":[]})")->state, std::nullopt);
    EXPECT_FALSE(decodeText<KnownMouse>("[]"));

    const KnownMouse full = KnownMouse::of(master(), 123);
    EXPECT_EQ(*KnownMouse::fromJSON(full.toJSON()), full);
}

}  // namespace
}  // namespace kestrilo
