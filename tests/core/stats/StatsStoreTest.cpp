// The statistics store in a temporary data folder: what counts and under which
// day, pruning of old days and old battery samples, and the file's life
// (saving only changes, a corrupt file moved aside, a failed save retried).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/Parser.h"
#include "core/stats/StatsStore.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/UnreadableFile.h"

namespace kestrilo {
namespace {

using namespace std::chrono;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::diagMessages;
using testing::readFile;
using testing::writeFile;
using Time = StatsStore::Time;

Time utc(year_month_day day, hours h = hours(0), minutes m = minutes(0), seconds s = seconds(0)) {
    return sys_days(day) + h + m + s;
}

Calendar zone(std::string_view name) {
    auto calendar = Calendar::inZone(name);
    EXPECT_TRUE(calendar) << name;
    return calendar ? *calendar : Calendar::inCurrentZone();
}

class StatsStoreTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path dir = root / "data";
    std::filesystem::path logFolder = root / "log";
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", logFolder.string()};

    std::vector<std::string> logged() const { return diagMessages(logFolder); }
    void writeStats(std::string_view text) { writeFile(dir / "stats.json", text); }
};

// --- what counts --------------------------------------------------------------

struct GestureCase {
    std::string button;
    std::string phase;
    std::optional<GestureResult> result;
    std::optional<std::string> counter;
};

TEST_F(StatsStoreTest, OnlyAFiredGestureOrAPressLetThroughCounts) {
    const std::vector<GestureCase> cases = {
        {"back", "up", GestureResult::left, "back.left"},
        {"gesture", "up", GestureResult::tap, "gesture.tap"},
        {"modeShift", "up", GestureResult::upRight, "modeShift.upRight"},
        {"forward", "passthrough", std::nullopt, "forward.paused"},
        {"back", "passthrough", GestureResult::down, "back.paused"},  // paused, whatever the result
        {"back", "up", std::nullopt, std::nullopt},                   // abandoned hold
        {"back", "down", std::nullopt, std::nullopt},
        {"back", "move", GestureResult::left, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button + " " + c.phase);
        StatsStore store(root / c.phase / c.button, zone("UTC"));
        Time at = utc(2026y / 12 / 16, hours(9));
        EXPECT_EQ(store.recordGesture(c.button, c.phase, c.result, at), c.counter);
        Stats expected;
        if (c.counter) expected.gestures["2026-12-16"][*c.counter] = 1;
        EXPECT_EQ(store.snapshot(), expected);
    }
}

TEST_F(StatsStoreTest, AnEventIsCountedOnceForEveryCall) {
    StatsStore store(dir, zone("UTC"));
    Time at = utc(2026y / 12 / 16, hours(9));
    GestureEvent event;
    event.button = "back";
    event.phase = "up";
    event.result = GestureResult::left;
    store.recordGesture(event, at);
    store.recordGesture(event, at + minutes(1));
    (void)store.recordGesture("back", "up", GestureResult::right, at);
    EXPECT_EQ(store.snapshot().gestures.at("2026-12-16"),
              (std::map<std::string, std::int64_t>{{"back.left", 2}, {"back.right", 1}}));
}

// --- days ---------------------------------------------------------------------

struct DayCase {
    std::string zone;
    Time at;
    std::string day;
};

TEST_F(StatsStoreTest, ADayIsTheCivilDateInTheZoneOfTheStore) {
    const std::vector<DayCase> cases = {
        {"Pacific/Auckland", utc(2026y / 12 / 16, hours(10), minutes(30)), "2026-12-16"},  // 23:30 there
        {"Pacific/Auckland", utc(2026y / 12 / 16, hours(11), minutes(30)), "2026-12-17"},  // 00:30 there
        {"UTC", utc(2026y / 12 / 16, hours(11), minutes(30)), "2026-12-16"},
        {"UTC", utc(2026y / 12 / 15, hours(23), minutes(30)), "2026-12-15"},
        {"Pacific/Auckland", utc(2026y / 12 / 15, hours(23), minutes(30)), "2026-12-16"},
        {"America/Los_Angeles", utc(2026y / 12 / 17, hours(7), minutes(30)), "2026-12-16"},  // 23:30 there
        {"Pacific/Auckland", utc(2026y / 6 / 16, hours(11), minutes(30)), "2026-06-16"},  // 23:30 in winter
        {"Pacific/Auckland", utc(2026y / 6 / 16, hours(12), minutes(30)), "2026-06-17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.day);
        StatsStore store(dir, zone(c.zone));
        EXPECT_EQ(store.dayKey(c.at), c.day);
        (void)store.recordGesture("back", "up", GestureResult::up, c.at);
        EXPECT_THAT(store.snapshot().gestures, ElementsAre(::testing::Key(c.day)));
    }
}

TEST_F(StatsStoreTest, GesturesEitherSideOfLocalMidnightLandOnTwoDays) {
    StatsStore store(dir, zone("Pacific/Auckland"));
    Time lateEvening = utc(2026y / 12 / 16, hours(10), minutes(59), seconds(59));  // 23:59:59 there
    (void)store.recordGesture("back", "up", GestureResult::up, lateEvening);
    (void)store.recordGesture("back", "up", GestureResult::up, lateEvening + seconds(1));
    (void)store.recordGesture("back", "up", GestureResult::up, lateEvening - hours(23));
    auto days = store.snapshot().gestures;
    EXPECT_EQ(days["2026-12-16"]["back.up"], 2);
    EXPECT_EQ(days["2026-12-17"]["back.up"], 1);
}

TEST_F(StatsStoreTest, TheFirstGestureOfANewDayDropsDaysBeforeTheDate120CivilDaysBack) {
    // 00:10 on 16 December in Auckland (daylight time); 120 civil days back is
    // 18 August (standard time). 120 × 24 hours back would be 23:10 on 17
    // August and keep that day.
    writeStats(R"({"gestures": {
        "2025-12-01": {"back.up": 1}, "2026-08-17": {"back.up": 2},
        "2026-08-18": {"back.up": 3}, "2026-12-15": {"back.up": 4}}})");
    StatsStore store(dir, zone("Pacific/Auckland"));
    Time at = utc(2026y / 12 / 15, hours(11), minutes(10));
    ASSERT_EQ(store.dayKey(at), "2026-12-16");
    EXPECT_EQ(StatsStore::oldestGestureDay(at, zone("Pacific/Auckland")), "2026-08-18");

    (void)store.recordGesture("back", "up", GestureResult::up, at);
    auto days = store.snapshot().gestures;
    EXPECT_THAT(days, ElementsAre(::testing::Key("2026-08-18"), ::testing::Key("2026-12-15"),
                                  ::testing::Key("2026-12-16")));
}

TEST_F(StatsStoreTest, AGestureOnADayAlreadyCountedPrunesNothing) {
    writeStats(R"({"gestures": {"2025-01-01": {"back.up": 1}, "2026-12-16": {"back.up": 1}}})");
    StatsStore store(dir, zone("UTC"));
    (void)store.recordGesture("back", "up", GestureResult::up, utc(2026y / 12 / 16, hours(12)));
    auto days = store.snapshot().gestures;
    EXPECT_EQ(days.size(), 2u);
    EXPECT_EQ(days["2026-12-16"]["back.up"], 2);
}

// --- battery ------------------------------------------------------------------

struct BatteryCase {
    std::string name;
    milliseconds later;
    std::int64_t pct;
    bool charging;
    std::size_t samples;
};

TEST_F(StatsStoreTest, AnUnchangedReadingIsRecordedAtMostEveryTenMinutes) {
    const std::vector<BatteryCase> cases = {
        {"same reading after 9:59", seconds(599), 50, false, 1},
        {"same reading after 10:00", seconds(600), 50, false, 2},
        {"same reading 1 ms short of 10:00", milliseconds(599'999), 50, false, 1},
        {"charging a second later", seconds(1), 50, true, 2},
        {"one point less a second later", seconds(1), 49, false, 2},
        {"same reading with the clock gone back", -hours(1), 50, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatsStore store(dir, zone("UTC"));
        Time first = utc(2026y / 12 / 16, hours(9));
        store.recordBattery("MX Master 3S", 50, false, first);
        store.recordBattery("MX Master 3S", c.pct, c.charging, first + c.later);
        auto battery = store.snapshot().battery;
        ASSERT_EQ(battery.count("MX Master 3S"), 1u);
        const auto& samples = battery.at("MX Master 3S");
        ASSERT_EQ(samples.size(), c.samples);
        EXPECT_EQ(samples.front(), (BatterySample{StatsStore::milliseconds(first), 50, false}));
        if (c.samples == 2)
            EXPECT_EQ(samples.back(), (BatterySample{StatsStore::milliseconds(first + c.later), c.pct, c.charging}));
    }
}

TEST_F(StatsStoreTest, AReadingDropsSamplesOfEveryMouseOlderThanThirtyDays) {
    StatsStore store(dir, zone("UTC"));
    Time start = utc(2026y / 11 / 1);
    store.recordBattery("Old Mouse", 80, false, start);
    store.recordBattery("Kept Mouse", 70, false, start + milliseconds(1));
    store.recordBattery("Kept Mouse", 69, false, start + days(20));
    // Exactly 30 days after the kept mouse's first reading: that one stays.
    store.recordBattery("New Mouse", 90, true, start + milliseconds(1) + days(30));
    auto battery = store.snapshot().battery;
    EXPECT_THAT(battery, ElementsAre(::testing::Key("Kept Mouse"), ::testing::Key("New Mouse")));
    EXPECT_EQ(battery["Kept Mouse"].size(), 2u);
}

TEST_F(StatsStoreTest, MillisecondsRoundToTheNearestHalvesAwayFromZero) {
    const std::vector<std::pair<nanoseconds, std::int64_t>> cases = {
        {nanoseconds(1'499'999), 1}, {nanoseconds(1'500'000), 2},   {nanoseconds(-1'499'999), -1},
        {nanoseconds(-1'500'000), -2}, {nanoseconds(0), 0},         {seconds(1'765'900'800), 1'765'900'800'000},
    };
    for (const auto& [since, ms] : cases) EXPECT_EQ(StatsStore::milliseconds(Time(since)), ms) << since.count();
}

// --- the file -----------------------------------------------------------------

TEST_F(StatsStoreTest, SavedStatisticsLoadBackAsTheyWere) {
    Stats expected;
    {
        StatsStore store(dir, zone("Pacific/Auckland"));
        (void)store.recordGesture("gesture", "up", GestureResult::tap, utc(2026y / 12 / 16, hours(2)));
        store.recordBattery("PRO X SUPERLIGHT", 100, true, utc(2026y / 12 / 16, hours(2)));
        store.save();
        expected = store.snapshot();
    }
    EXPECT_EQ(StatsStore::load(dir), expected);
    auto text = readFile(dir / "stats.json");
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, StartsWith("{\n  \"battery\": {\n    \"PRO X SUPERLIGHT\": [\n"));
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(StatsStoreTest, SaveWritesOnlyWhenSomethingWasCounted) {
    StatsStore store(dir, zone("UTC"));
    store.save();
    EXPECT_FALSE(std::filesystem::exists(dir)) << "nothing recorded, nothing written";

    Time at = utc(2026y / 12 / 16, hours(9));
    (void)store.recordGesture("back", "up", GestureResult::left, at);
    store.save();
    ASSERT_TRUE(std::filesystem::exists(dir / "stats.json"));

    std::filesystem::remove(dir / "stats.json");
    (void)store.recordGesture("back", "move", std::nullopt, at);
    (void)store.recordGesture("back", "down", std::nullopt, at);
    (void)store.recordGesture("back", "up", std::nullopt, at);
    store.recordBattery("MX Anywhere 3", 40, false, at);
    store.recordBattery("MX Anywhere 3", 40, false, at + minutes(5));
    store.save();  // the battery reading is new
    ASSERT_TRUE(std::filesystem::exists(dir / "stats.json"));

    std::filesystem::remove(dir / "stats.json");
    store.recordBattery("MX Anywhere 3", 40, false, at + minutes(9));  // a repeat
    (void)store.recordGesture("back", "move", std::nullopt, at);
    store.save();
    EXPECT_FALSE(std::filesystem::exists(dir / "stats.json"));
}

TEST_F(StatsStoreTest, AFailedSaveIsLoggedAndRetriedByTheNextSave) {
    writeFile(root / "blocked", "a file where the data folder should be");
    StatsStore store(root / "blocked", zone("UTC"));
    (void)store.recordGesture("back", "up", GestureResult::left, utc(2026y / 12 / 16));
    store.save();
    EXPECT_THAT(logged(), ElementsAre(StartsWith("stats: SAVE FAILED ")));

    std::filesystem::remove(root / "blocked");
    store.save();
    EXPECT_EQ(StatsStore::load(root / "blocked"), store.snapshot());
}

struct LoadCase {
    std::string name;
    std::string content;
    bool movedAside;
    Stats loaded;
};

TEST_F(StatsStoreTest, LoadingIsLenientAboutAbsenceAndStrictAboutShape) {
    Stats lenient;
    lenient.battery["Only Nulls"] = {};
    lenient.battery["M"] = {BatterySample{5, 60, true}};
    lenient.gestures["2026-12-16"] = {{"back.up", 3}};
    const std::vector<LoadCase> cases = {
        {"null document", "null", false, {}},
        {"empty object", "{}", false, {}},
        {"null members, null mouse, null samples, null day",
         R"({"battery": {"Gone": null, "Only Nulls": [null], "M": [null, {"t": 5, "pct": 60, "charging": true, "x": 1}]},
             "gestures": {"2026-12-15": null, "2026-12-16": {"back.up": 3}}, "other": [1]})",
         false, lenient},
        {"array document", "[]", true, {}},
        {"not JSON", "{\"battery\": ", true, {}},
        {"sample without pct", R"({"battery": {"M": [{"t": 5, "charging": false}]}})", true, {}},
        {"fractional t", R"({"battery": {"M": [{"t": 5.5, "pct": 1, "charging": false}]}})", true, {}},
        {"charging as a number", R"({"battery": {"M": [{"t": 5, "pct": 1, "charging": 0}]}})", true, {}},
        {"battery as an array", R"({"battery": []})", true, {}},
        {"a count as text", R"({"gestures": {"2026-12-16": {"back.up": "3"}}})", true, {}},
        {"a null count", R"({"gestures": {"2026-12-16": {"back.up": null}}})", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryFolder folder;
        writeFile(folder / "stats.json", c.content);
        EXPECT_EQ(StatsStore::load(folder.path()), c.loaded);
        EXPECT_EQ(std::filesystem::exists(folder / "stats.json"), !c.movedAside);
        EXPECT_EQ(readFile(folder / "stats.json.corrupt"), c.movedAside ? std::optional(c.content) : std::nullopt);
    }
}

TEST_F(StatsStoreTest, ACorruptFileIsMovedAsideOverAnOlderOneAndAFreshStoreStarts) {
    writeFile(dir / "stats.json.corrupt", "older");
    writeStats("[1, 2]");
    StatsStore store(dir, zone("UTC"));
    EXPECT_EQ(store.snapshot(), Stats());
    EXPECT_EQ(readFile(dir / "stats.json.corrupt"), "[1, 2]");
    EXPECT_THAT(logged(), ElementsAre(StartsWith("stats: LOAD FAILED, moved to stats.json.corrupt: ")));

    (void)store.recordGesture("back", "up", GestureResult::left, utc(2026y / 12 / 16));
    store.save();
    Stats expected;
    expected.gestures["2026-12-16"]["back.left"] = 1;
    EXPECT_EQ(StatsStore::load(dir), expected);
}

TEST_F(StatsStoreTest, AMissingOrUnreadableFileStartsEmptyWithoutALogLine) {
    EXPECT_EQ(StatsStore::load(dir), Stats());
    std::filesystem::create_directories(dir / "stats.json");  // a folder cannot be read as a file
    EXPECT_EQ(StatsStore::load(dir), Stats());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "stats.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "stats.json.corrupt"));
    EXPECT_THAT(logged(), IsEmpty());
}

// A file that is there but cannot be read may hold months of counts: the
// store starts empty, says which file and why, and never saves over it.
class StatsStoreUnreadableTest : public StatsStoreTest,
                                 public ::testing::WithParamInterface<testing::UnreadableKind> {};

TEST_P(StatsStoreUnreadableTest, StartsEmptySaysWhyAndNeverSavesOverTheFile) {
    const std::string kept = R"({"battery": {}, "gestures": {"2026-12-15": {"back.left": 41}}})";
    writeStats(kept);
    GetParam().make(dir / "stats.json");
    struct stat before {};
    ASSERT_EQ(::lstat((dir / "stats.json").c_str(), &before), 0);
    {
        testing::NoFileModeOverride noOverride;
        StatsStore store(dir, zone("UTC"));
        EXPECT_EQ(store.snapshot(), Stats());
        ASSERT_TRUE(store.unreadable());
        EXPECT_THAT(*store.unreadable(), AllOf(HasSubstr((dir / "stats.json").string()), HasSubstr(GetParam().reason)));
        (void)store.recordGesture("back", "up", GestureResult::left, utc(2026y / 12 / 16, hours(9)));
        store.recordBattery("MX Master 3S", 80, false, utc(2026y / 12 / 16, hours(9)));
        store.save();
        store.save();
    }
    struct stat after {};
    ASSERT_EQ(::lstat((dir / "stats.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (S_ISREG(after.st_mode)) {
        ::chmod((dir / "stats.json").c_str(), 0600);
        EXPECT_EQ(readFile(dir / "stats.json"), kept);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "stats.json.corrupt")));
    EXPECT_THAT(logged(), ElementsAre(AllOf(StartsWith("stats: LOAD FAILED "), HasSubstr(GetParam().reason),
                                            HasSubstr("it is not written over"))));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatsStoreUnreadableTest, ::testing::Values(testing::modeZero, testing::readFails),
                         [](const auto& info) { return std::string(info.param.name); });

// Recording goes on while another thread saves: nothing counted is lost.
TEST_F(StatsStoreTest, RecordingFromTwoThreadsWhileSavingLosesNothing) {
    StatsStore store(dir, zone("UTC"));
    Time at = utc(2026y / 12 / 16, hours(12));
    constexpr int perThread = 2000;
    auto count = [&](std::string button) {
        for (int i = 0; i < perThread; ++i) (void)store.recordGesture(button, "up", GestureResult::tap, at);
    };
    std::thread input(count, "back");
    std::thread worker(count, "gesture");
    for (int i = 0; i < 20; ++i) store.save();
    input.join();
    worker.join();
    store.save();
    auto loaded = StatsStore::load(dir);
    EXPECT_EQ(loaded.gestures["2026-12-16"]["back.tap"], perThread);
    EXPECT_EQ(loaded.gestures["2026-12-16"]["gesture.tap"], perThread);
}

}  // namespace
}  // namespace kestrilo
