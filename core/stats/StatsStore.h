#pragma once
// This computer's usage statistics, in memory and in "stats.json" of the data
// folder: gestures counted per local day and a battery history per mouse.
//
// Three threads call one store: the input thread (recordGesture, for every
// engine event), the mouse worker (recordBattery) and the main thread
// (snapshot, save); a forced end of the process saves from a thread of its
// own. One lock guards the statistics and is held only for work in memory;
// the file is read once in the constructor and written by save() outside
// the lock, from a copy, so a slow disk never holds up the input thread.
// The store never touches the network.
//
// Day keys are civil dates in the time zone given at construction; a later
// change of the system's zone is not followed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/gesture/GestureEvent.h"
#include "core/model/GestureResult.h"
#include "core/stats/Calendar.h"
#include "core/stats/Stats.h"

namespace kestrilo {

class StatsStore {
public:
    using Time = std::chrono::system_clock::time_point;

    static constexpr std::string_view fileName = "stats.json";
    static constexpr std::string_view corruptFileName = "stats.json.corrupt";
    // An unchanged battery reading is not recorded again within this time.
    static constexpr std::int64_t batteryInterval = 600'000;
    // Battery samples older than this many 24-hour days before the reading
    // being recorded are dropped.
    static constexpr std::int64_t batteryDays = 30;
    // When a new day starts, days before the date this many civil days back
    // are dropped.
    static constexpr int gestureDays = 120;

    // Reads the statistics of `directory` (load). `calendar` fixes the zone
    // of the day keys for the life of the store. A file that is there but
    // cannot be opened or read holds statistics this store does not know: it
    // starts empty and never saves over that file (unreadable()).
    StatsStore(std::filesystem::path directory, Calendar calendar);
    StatsStore(const StatsStore&) = delete;
    StatsStore& operator=(const StatsStore&) = delete;

    // Counts one gesture when the event is countable and answers the counter
    // raised: an "up" with a result counts "<button>.<result>", a
    // "passthrough" (a press let through while paused) "<button>.paused".
    // Every other event ("down", "move", an "up" without a result) answers
    // nothing before taking the lock. Any thread; no file access.
    std::optional<std::string> recordGesture(std::string_view button, std::string_view phase,
                                             std::optional<GestureResult> result, Time at);
    void recordGesture(const GestureEvent& event, Time at);

    // Records a reading unless it repeats the mouse's last one (same percent,
    // same charging state) less than 10 minutes later; drops every sample of
    // every mouse more than 30 days older than this reading. Any thread.
    void recordBattery(std::string_view device, std::int64_t pct, bool charging, Time at);

    // A copy of the statistics now. Any thread.
    [[nodiscard]] Stats snapshot() const;

    // Writes "stats.json" atomically when something changed since the last
    // successful save, first removing the temporaries that a killed save
    // left beside it. A failure logs "stats: SAVE FAILED " and keeps the
    // change pending for the next save. Writes nothing when the file could
    // not be read at construction. Never fails its caller. Any thread: saves
    // run one at a time, so that a later one, which holds more, is never
    // overtaken by the rename of an earlier one.
    void save();
    // The same at a forced end of the process, from a thread of its own,
    // without waiting for a save that is underway: one held up on a slow
    // disk would never return in time, and it holds less than memory does.
    // Writes what memory holds then, changed since or not, when a save is
    // underway; else what save() would.
    void saveEnding();

    // Why "stats.json" could not be read at construction ("open <path>:
    // Permission denied"), when it was there and could not; nothing otherwise.
    [[nodiscard]] const std::optional<std::string>& unreadable() const { return unreadable_; }

    // The day key ("yyyy-MM-dd") of `at` in the store's zone.
    [[nodiscard]] std::string dayKey(Time at) const;

    // Milliseconds since 1970-01-01 UTC, rounded to the nearest whole one
    // (halves away from zero).
    [[nodiscard]] static std::int64_t milliseconds(Time at);

    // The statistics in "stats.json" of `directory`. A missing file gives
    // empty statistics silently; one that is there but cannot be opened or
    // read gives empty statistics and is logged as "stats: LOAD FAILED
    // <reason>; it is not written over", and stays where it is; one that does
    // not decode is moved to "stats.json.corrupt" (replacing an older one),
    // logged as "stats: LOAD FAILED, moved to stats.json.corrupt: <reason>",
    // and gives empty statistics. Never fails.
    struct Loaded {
        Stats stats;
        std::optional<std::string> unreadable;  // the reason, as in unreadable()
    };
    [[nodiscard]] static Loaded loadReporting(const std::filesystem::path& directory);
    [[nodiscard]] static Stats load(const std::filesystem::path& directory);

    // The day key of the oldest day that stays when `at` counts: the date 120
    // civil days before it in `calendar` (or its own date when the calendar
    // cannot move it), as "%04d-%02d-%02d".
    [[nodiscard]] static std::string oldestGestureDay(Time at, const Calendar& calendar);

private:
    // Under lock_: the day key of `at`, from the cached day when it holds `at`.
    const std::string& dayKeyLocked(Time at) const;
    void pruneDaysBefore(Time at);
    // The body of a save; `evenIfUnchanged` when the last save may not have
    // landed.
    void write(bool evenIfUnchanged);

    StatsStore(std::filesystem::path directory, Calendar calendar, Loaded loaded);

    const std::filesystem::path directory_;
    const Calendar calendar_;
    const std::optional<std::string> unreadable_;

    // Held for a whole save, the disk's part included (taken before lock_,
    // which recording alone needs); saveEnding does not wait for it.
    std::mutex saveLock_;
    mutable std::mutex lock_;
    Stats stats_;
    bool dirty_ = false;
    // The last day a key was formatted for: formatting happens once a day,
    // not once a gesture.
    mutable std::optional<Calendar::Day> cachedDay_;
    mutable std::string cachedDayKey_;
};

}  // namespace kestrilo
