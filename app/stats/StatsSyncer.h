#pragma once
// The statistics of one signed-in account: what of this computer's
// statistics is uploaded and when an upload is due, the upload and the
// deletion at sign-out (both through the process's write gate), the download
// of every computer's statistics into "stats-cache.json", and the list of
// computers the settings page shows.
//
// One syncer per sign-in, held by std::shared_ptr (its requests keep it alive
// until they answer). It has no timers and no threads: its owner, the account
// service, decides when each operation runs. Answers of push() and pull()
// come on the transport's or the gate's thread; hop before touching state.
// Every member is safe on any thread; the lock is never held across a request.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/stats/StatsWriteGate.h"
#include "core/account/AccountClient.h"
#include "platform/runtime/Clock.h"
#include "core/stats/Calendar.h"
#include "core/stats/Computer.h"
#include "core/stats/ComputerStats.h"
#include "core/stats/Stats.h"
#include "core/stats/StatsCache.h"

namespace kestrilo {

class StatsSyncer : public std::enable_shared_from_this<StatsSyncer> {
public:
    using Time = std::chrono::system_clock::time_point;
    using Seconds = std::chrono::seconds;

    // The account service's schedule.
    static constexpr Seconds pushInterval{600};
    static constexpr Seconds pullInterval{1800};
    static constexpr Seconds quitTimeout{2};
    static constexpr Seconds signOutWait{3};
    // A download when the page shows the statistics only this long after the
    // last one started.
    static constexpr Seconds openPullInterval{60};
    // Above this many samples per mouse the upload keeps one sample an hour.
    static constexpr std::size_t maxBatterySamples = 720;

    // The failure of an upload that was refused (the syncer was forgotten)
    // or cancelled in the gate.
    static AccountFailure cancelled() { return AccountFailure::other("cancelled"); }

    // The cache starts from "stats-cache.json" of `directory` (empty when it
    // is missing or does not decode). `calendar` decides which days are sent.
    StatsSyncer(AccountClient client, Computer computer, std::filesystem::path directory, Calendar calendar,
                StatsWriteGate& gate = StatsWriteGate::shared());
    StatsSyncer(const StatsSyncer&) = delete;
    StatsSyncer& operator=(const StatsSyncer&) = delete;

    // What is uploaded of `stats`: every mouse's history thinned, and the
    // days from the date 120 civil days before `now` on.
    [[nodiscard]] Stats payload(const Stats& stats, Time now) const;
    // The changes of a battery history plus its newest reading, in time
    // order; above 720 samples, the latest sample of each hour (UTC).
    [[nodiscard]] static std::vector<BatterySample> thin(std::vector<BatterySample> samples);

    // True until an upload was accepted, then whenever the payload differs
    // from the one last accepted.
    [[nodiscard]] bool needsPush(const Stats& stats, Time now) const;
    // Uploads the payload through the gate (no time limit; refused at its
    // turn once the syncer is forgotten) and answers its outcome: nothing,
    // the client's failure, or cancelled(). An accepted upload is remembered,
    // also when the syncer was forgotten meanwhile.
    void push(const Stats& stats, Time now, AccountCallback<void> done);

    // True when no download started yet or the last one started at least 60 s
    // before `now`. Both are read from the clock that only goes forward: a
    // wall clock set back would hold the next download back by as much.
    [[nodiscard]] bool pullsOnOpen(platform::Instant now) const;
    // Downloads every computer's statistics (not through the gate) and
    // answers whether the cached list changed; a changed list is written to
    // "stats-cache.json". A forgotten syncer's cache never changes. `now`
    // is the start, for pullsOnOpen.
    void pull(platform::Instant now, AccountCallback<bool> done);

    // Forgets the syncer (no upload starts from now on) and queues the
    // deletion of this computer's statistics on the server, waiting at most
    // `waitSeconds` for the write before it. The handle's outcome is only
    // for waiting on; its failure means nothing to the caller.
    StatsWriteGate::Write remove(double waitSeconds);
    // Forgets the syncer, empties the cache and deletes "stats-cache.json".
    void forget();

    // The page's list: this computer first (its live statistics, unthinned,
    // dated `now`), then every cached computer except the server's copy of
    // this one.
    [[nodiscard]] std::vector<ComputerStats> computers(const Stats& local, Time now) const;

    [[nodiscard]] const Computer& computer() const { return computer_; }

private:
    const AccountClient client_;
    const Computer computer_;
    const std::filesystem::path directory_;
    const Calendar calendar_;
    StatsWriteGate& gate_;

    mutable std::mutex lock_;
    std::optional<Stats> pushed_;
    std::optional<platform::Instant> pulledAt_;
    StatsCache cache_;
    bool forgotten_ = false;
};

}  // namespace kestrilo
