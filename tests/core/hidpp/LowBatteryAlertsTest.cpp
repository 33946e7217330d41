/*
 * Checks when a mouse running low leads to an alert. The same LowBatteryAlerts object is given the
 * list of mice again and again, and remembers for each mouse id which of the thresholds 20, 10 and
 * 5 have been announced. A threshold stays silent until the battery has risen far enough above it
 * or the mouse is charged.
 */
#include <gtest/gtest.h>

#include "core/hidpp/LowBatteryAlerts.h"

namespace kestrilo {
namespace {

// The order of the fields matters, since the rows below fill them by position: {30, false, false}
// is 30 %, not charging, offline.
struct Reading {
    std::optional<std::int64_t> battery;
    bool charging = false;
    bool online = true;
};

// The default name is of a kind that gets alerts without DPI control, so the tests over time
// depend on the battery state alone.
MouseInfo mouse(const Reading& r, std::string id = "c548-1", std::string name = "MX Master 3S") {
    MouseInfo m(std::move(id), std::move(name), "Bolt");
    m.online = r.online;
    m.battery = r.battery;
    m.charging = r.charging;
    return m;
}

// Each case feeds one mouse's readings in turn; after each, the alert's
// battery (or none).
TEST(LowBatteryAlerts, OneMouseOverTime) {
    using Due = std::optional<std::int64_t>;
    struct Case {
        const char* comment;
        std::vector<std::pair<Reading, Due>> steps;
    };
    // A threshold is armed again 5 points above itself: 10 at 15, and 20 at 25. A fall past
    // several thresholds gives one alert with the actual battery value and marks them all, so
    // after 8 only 5 is left. An offline reading is ignored entirely: 30 would have armed 20
    // again, yet the following 15 stays silent.
    const std::vector<Case> cases = {
        {"15 % alerts once", {{{15}, 15}, {{15}, std::nullopt}}},
        {"8 % crosses 20 and 10 in one alert; 5 later; 4 nothing",
         {{{8}, 8}, {{5}, 5}, {{4}, std::nullopt}}},
        {"exactly at a threshold counts", {{{20}, 20}}},
        {"above every threshold", {{{21}, std::nullopt}, {{100}, std::nullopt}}},
        {"12 keeps 20 and 10; at 15 10 re-arms",
         {{{8}, 8}, {{12}, std::nullopt}, {{10}, std::nullopt}, {{15}, std::nullopt}, {{10}, 10}}},
        {"20 stays at 24, re-arms at 25", {{{20}, 20}, {{24}, std::nullopt}, {{20}, std::nullopt}, {{25}, std::nullopt},
                                          {{20}, 20}}},
        {"charging empties the memory", {{{15}, 15}, {{15, true}, std::nullopt}, {{15}, 15}}},
        {"charging at 3 %: no alert", {{{3, true}, std::nullopt}}},
        {"offline keeps the memory", {{{15}, 15}, {{30, false, false}, std::nullopt}, {{15}, std::nullopt}}},
        {"no battery value keeps the memory", {{{15}, 15}, {{std::nullopt}, std::nullopt}, {{15}, std::nullopt}}},
        {"charging without a battery value still empties", {{{15}, 15}, {{std::nullopt, true}, std::nullopt}, {{15}, 15}}},
    };
    for (const auto& c : cases) {
        // A new object for each case keeps the memory from leaking between cases, while the steps
        // within a case share it.
        LowBatteryAlerts alerts;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& [reading, due] = c.steps[i];
            const std::vector<MouseInfo> mice = {mouse(reading)};
            const auto result = alerts.update(mice);
            if (due) {
                EXPECT_EQ(result, (std::vector<BatteryAlert>{{"c548-1", "MX Master 3S", *due}}))
                    << c.comment << ", step " << i;
            } else {
                EXPECT_TRUE(result.empty()) << c.comment << ", step " << i;
            }
        }
    }
}

TEST(LowBatteryAlerts, WhichMiceQualify) {
    LowBatteryAlerts alerts;
    auto other = mouse({15}, "c548-2", "M720 Triathlon");
    auto otherWithDpi = mouse({15}, "c548-3", "G502");
    // This is the only difference in kind from the mouse before it: being able to set the DPI
    // makes a mouse of kind other qualify.
    otherWithDpi.canSetDpi = true;
    auto superlight = mouse({4}, "c547-1", "PRO X SUPERLIGHT");
    const std::vector<MouseInfo> mice = {superlight, other, otherWithDpi};
    EXPECT_EQ(alerts.update(mice), (std::vector<BatteryAlert>{{"c547-1", "PRO X SUPERLIGHT", 4}, {"c548-3", "G502", 15}}))
        << "two low mice, in list order; kind other without DPI control is skipped";
    EXPECT_FALSE(alerts.alerted().contains("c548-2")) << "a skipped mouse keeps no memory";
    // 4 % is below all three thresholds, so all are marked although only one alert was given.
    EXPECT_EQ(alerts.alerted().at("c547-1"), (std::set<std::int64_t>{20, 10, 5}));
}

TEST(LowBatteryAlerts, EntryWrittenEvenWhenEmpty) {
    LowBatteryAlerts alerts;
    const std::vector<MouseInfo> mice = {mouse({80})};
    EXPECT_TRUE(alerts.update(mice).empty());
    // A mouse that was looked at gets an entry even with nothing to announce. The assertion stops
    // the test if the entry is missing, since at() would then throw.
    ASSERT_TRUE(alerts.alerted().contains("c548-1"));
    EXPECT_TRUE(alerts.alerted().at("c548-1").empty());
}

}  // namespace
}  // namespace kestrilo
