/*
 * Counts gestures and battery readings in memory and carries them to and from a file. Recording
 * changes stats_ under lock_ and sets dirty_; write copies the statistics under that lock, then
 * encodes and writes the copy with the lock released. Old data is pruned while recording, not
 * while saving or loading. Where both locks are needed, saveLock_ comes before lock_.
 */
#include "core/stats/StatsStore.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"

namespace kestrilo {
namespace {

// The product, 86,400,000, fits an int, but 30 days of it, 2,592,000,000, does not fit 32 bits;
// the 64-bit type keeps the battery cutoff from overflowing.
constexpr std::int64_t kDayMilliseconds = 24 * 60 * 60 * 1000;

std::string dateKey(const std::optional<Calendar::Date>& date) {
    Calendar::Date d = date.value_or(Calendar::Date{});
    return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

}  // namespace

// The directory is copied, not moved, because loadReporting reads it too and the order in which
// arguments are evaluated is unspecified.
StatsStore::StatsStore(std::filesystem::path directory, Calendar calendar)
    : StatsStore(directory, std::move(calendar), loadReporting(directory)) {}

StatsStore::StatsStore(std::filesystem::path directory, Calendar calendar, Loaded loaded)
    : directory_(std::move(directory)),
      calendar_(std::move(calendar)),
      unreadable_(std::move(loaded.unreadable)),
      stats_(std::move(loaded.stats)) {}

// The division cuts toward zero and the rest keeps the sign: 1,500,000 ns gives 1 and rest
// 500,000, so 2; -1,500,000 ns gives -2.
std::int64_t StatsStore::milliseconds(Time at) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    std::int64_t whole = nanos / 1'000'000;
    std::int64_t rest = nanos % 1'000'000;
    if (rest >= 500'000) ++whole;
    if (rest <= -500'000) --whole;
    return whole;
}

// The cached day includes its start and excludes its end, so midnight belongs to the new day. When
// no key can be made, the cached day is dropped and the next call tries again. The reference
// points into cachedDayKey_, so it must be used or copied before lock_ is released.
const std::string& StatsStore::dayKeyLocked(Time at) const {
    double ms = Calendar::milliseconds(at);
    if (cachedDay_ && cachedDay_->startMilliseconds <= ms && ms < cachedDay_->endMilliseconds) return cachedDayKey_;
    cachedDay_ = calendar_.dayContaining(at);
    auto key = calendar_.dayKey(at);
    cachedDayKey_ = key ? std::move(*key) : dateKey(std::nullopt);
    if (!key) cachedDay_.reset();
    return cachedDayKey_;
}

std::string StatsStore::dayKey(Time at) const {
    std::lock_guard guard(lock_);
    return dayKeyLocked(at);
}

std::string StatsStore::oldestGestureDay(Time at, const Calendar& calendar) {
    Time oldest = calendar.addingDays(-gestureDays, at).value_or(at);
    return dateKey(calendar.date(oldest));
}

// Needs lock_ held. Year-first keys compare as text in date order, and lower_bound keeps the
// oldest day itself: at 2024-04-30 the limit is 2024-01-01, which stays, while 2023-12-31 goes.
void StatsStore::pruneDaysBefore(Time at) {
    std::string oldest = oldestGestureDay(at, calendar_);
    auto& days = stats_.gestures;
    days.erase(days.begin(), days.lower_bound(oldest));
}

std::optional<std::string> StatsStore::recordGesture(std::string_view button, std::string_view phase,
                                                     std::optional<GestureResult> result, Time at) {
    std::string counter;
    if (result && phase == GestureEvent::Phase::up) {
        std::string_view name = rawValue(*result);
        counter.reserve(button.size() + 1 + name.size());
        counter.append(button).append(".").append(name);
    } else if (phase == GestureEvent::Phase::passthrough) {
        counter.reserve(button.size() + 7);
        counter.append(button).append(".paused");
    } else {
        return std::nullopt;
    }

    std::lock_guard guard(lock_);
    const std::string& day = dayKeyLocked(at);
    auto entry = stats_.gestures.find(day);
    if (entry == stats_.gestures.end()) {
        // The first counted gesture of a new day: the only time days go.
        std::string key = day;
        pruneDaysBefore(at);
        entry = stats_.gestures.emplace(std::move(key), std::map<std::string, std::int64_t>()).first;
    }
    auto count = entry->second.find(counter);
    if (count == entry->second.end())
        entry->second.emplace(counter, 1);
    else
        ++count->second;
    dirty_ = true;
    return counter;
}

void StatsStore::recordGesture(const GestureEvent& event, Time at) {
    (void)recordGesture(event.button, event.phase, event.result, at);
}

void StatsStore::recordBattery(std::string_view device, std::int64_t pct, bool charging, Time at) {
    std::int64_t now = milliseconds(at);
    std::lock_guard guard(lock_);
    auto mouse = stats_.battery.find(std::string(device));
    if (mouse != stats_.battery.end() && !mouse->second.empty()) {
        // An equal reading 599,999 ms after the last is skipped, one at 600,000 ms is kept. The
        // return comes before pruning and before dirty_ is set, so a skipped reading causes no
        // save.
        const BatterySample& last = mouse->second.back();
        // A clock that went back (a negative difference) also counts as soon.
        if (last.pct == pct && last.charging == charging && now - last.t < batteryInterval) return;
    }
    if (mouse == stats_.battery.end()) mouse = stats_.battery.emplace(std::string(device), std::vector<BatterySample>()).first;
    mouse->second.push_back(BatterySample{now, pct, charging});

    // A sample exactly at the cutoff stays, and the one just added is newer than it. A mouse left
    // without samples loses its entry, and erase hands back the next iterator to continue from.
    const std::int64_t cutoff = now - batteryDays * kDayMilliseconds;
    for (auto it = stats_.battery.begin(); it != stats_.battery.end();) {
        std::erase_if(it->second, [cutoff](const BatterySample& s) { return s.t < cutoff; });
        it = it->second.empty() ? stats_.battery.erase(it) : std::next(it);
    }
    dirty_ = true;
}

Stats StatsStore::snapshot() const {
    std::lock_guard guard(lock_);
    return stats_;
}

void StatsStore::save() {
    std::lock_guard saving(saveLock_);
    write(false);
}

// A save underway has perhaps already cleared dirty_ without its file having landed, so a failed
// try_lock must force the write; dirty_ alone would wrongly say that nothing is pending.
void StatsStore::saveEnding() {
    std::unique_lock saving(saveLock_, std::try_to_lock);
    write(!saving.owns_lock());
}

void StatsStore::write(bool evenIfUnchanged) {
    Stats copy;
    {
        std::lock_guard guard(lock_);
        if ((!dirty_ && !evenIfUnchanged) || unreadable_) return;
        copy = stats_;
        // Cleared together with the copy, before the slow disk work: a gesture recorded during the
        // write sets it again and so reaches the next save.
        dirty_ = false;
    }
    // Takes lock_ again, which is not recursive, so it may be called just after the block above
    // has released it.
    auto fail = [this](std::string_view description) {
        Diag::log([&] { return fmt::format("stats: SAVE FAILED {}", description); });
        std::lock_guard guard(lock_);
        dirty_ = true;
    };
    if (auto created = FileSystem::createDirectories(directory_); !created) return fail(created.error().message);
    auto text = json::write(copy.toJSON(), json::Layout::Pretty);
    if (!text) return fail("encode: " + text.error().message);
    FileSystem::removeLeftoverTemporariesOf(directory_ / fileName);
    if (auto written = FileSystem::writeAtomically(directory_ / fileName, *text); !written)
        return fail(written.error().message);
}

Stats StatsStore::load(const std::filesystem::path& directory) { return loadReporting(directory).stats; }

StatsStore::Loaded StatsStore::loadReporting(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / fileName;
    auto content = FileSystem::readFile(file);
    if (!content) {
        if (!FileSystem::exists(file) || !FileSystem::isReadFailure(content.error())) return {};
        Diag::log([&] {
            return fmt::format("stats: LOAD FAILED {}; it is not written over", content.error().message);
        });
        return {Stats(), content.error().message};
    }

    auto tree = json::parse(*content);
    // A syntax error and a well-formed document of the wrong shape share one path from here on.
    json::Result<Stats> stats = tree ? Stats::fromJSON(*tree) : std::unexpected(tree.error());
    if (stats) return {std::move(*stats), std::nullopt};

    const std::filesystem::path corrupt = directory / corruptFileName;
    std::error_code ignored;
    // Both calls report through an error_code instead of throwing, so trouble with moving the file
    // does not stop the store from starting.
    std::filesystem::remove(corrupt, ignored);
    std::filesystem::rename(file, corrupt, ignored);
    Diag::log([&] {
        return fmt::format("stats: LOAD FAILED, moved to {}: {}", corrupt.filename().string(), stats.error().message);
    });
    return {};
}

}  // namespace kestrilo
