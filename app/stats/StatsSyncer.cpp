/*
 * Uploads this computer's statistics to the account and keeps a cached copy of those of the
 * account's other computers. push() trims the local figures with payload(), sends them through the
 * write gate and remembers what was accepted, which lets needsPush() spot an unchanged upload.
 * pull() refreshes the cache, on disk as well, and computers() joins it with the live local
 * figures. After remove() or forget() sets forgotten_, new pushes are refused and finished
 * downloads are no longer stored; lock_ guards that flag, the cache and the remembered upload.
 */
#include "app/stats/StatsSyncer.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/account/AccountEndpoints.h"
#include "core/store/TimeText.h"
#include "core/stats/StatsStore.h"
#include "core/text/Text.h"

namespace kestrilo {
namespace {

constexpr std::int64_t kHourMilliseconds = 3'600'000;

// A write's own failure where the gate knows only that it failed.
struct FailureSlot {
    // The reply handler writes the failure and the write's end handler reads it, possibly on
    // different threads.
    std::mutex lock;
    std::optional<AccountFailure> failure;
};

}  // namespace

// The gate is held by reference and must outlive this object. The cache is loaded through
// directory_, which must therefore be declared before cache_. Without a readable cache the list of
// other computers starts empty.
StatsSyncer::StatsSyncer(AccountClient client, Computer computer, std::filesystem::path directory, Calendar calendar,
                         StatsWriteGate& gate)
    : client_(std::move(client)),
      computer_(std::move(computer)),
      directory_(std::move(directory)),
      calendar_(std::move(calendar)),
      gate_(gate),
      cache_(StatsCache::load(directory_).value_or(StatsCache{})) {}

// Keeps the first reading of each run of equal charge and charging state, plus the newest reading.
// Readings of 80, 80, 79, 79 become 80, 79, 79, the last one showing how long 79 has held. Only a
// list still over maxBatterySamples is reduced further, to one reading an hour.
std::vector<BatterySample> StatsSyncer::thin(std::vector<BatterySample> samples) {
    if (samples.empty()) return samples;
    // In time order, readings of one time in the order they came. Sorted on
    // the time and then the place, not by std::stable_sort: libstdc++ 12's
    // calls its own deprecated get_temporary_buffer, which clang reports.
    std::vector<std::size_t> order(samples.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&samples](std::size_t a, std::size_t b) {
        return std::pair(samples[a].t, a) < std::pair(samples[b].t, b);
    });
    std::vector<BatterySample> sorted;
    sorted.reserve(samples.size());
    for (std::size_t i : order) sorted.push_back(samples[i]);
    samples = std::move(sorted);
    std::vector<BatterySample> changes;
    // Stops before the last reading, which is added after the loop whatever its value; otherwise
    // it could appear twice.
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        const BatterySample& s = samples[i];
        if (changes.empty() || s.pct != changes.back().pct || s.charging != changes.back().charging)
            changes.push_back(s);
    }
    changes.push_back(samples.back());  // the newest reading, always
    if (changes.size() <= maxBatterySamples) return changes;

    // The last reading of each hour replaces the earlier ones, so the newest survives here too.
    // Times 3,599,999 and 3,600,000 fall in hours 0 and 1 and are both kept.
    std::vector<BatterySample> hourly;
    for (const BatterySample& s : changes) {
        // Integer division, as the hours are counted on the server's side too.
        if (!hourly.empty() && hourly.back().t / kHourMilliseconds == s.t / kHourMilliseconds)
            hourly.back() = s;
        else
            hourly.push_back(s);
    }
    return hourly;
}

Stats StatsSyncer::payload(const Stats& stats, Time now) const {
    Stats out;
    for (const auto& [mouse, samples] : stats.battery) out.battery.emplace(mouse, thin(samples));
    const std::string oldest = StatsStore::oldestGestureDay(now, calendar_);
    // Relies on day keys that sort in date order; the oldest day itself is included.
    out.gestures.insert(stats.gestures.lower_bound(oldest), stats.gestures.end());
    return out;
}

// Compares the trimmed payload, not the raw statistics, so readings that thinning removes do not
// cause an upload. Until an upload has been accepted the answer is true.
bool StatsSyncer::needsPush(const Stats& stats, Time now) const {
    Stats next = payload(stats, now);
    std::lock_guard guard(lock_);
    return !pushed_ || next != *pushed_;
}

void StatsSyncer::push(const Stats& stats, Time now, AccountCallback<void> done) {
    Stats next = payload(stats, now);
    {
        std::lock_guard guard(lock_);
        if (forgotten_) return done(std::unexpected(cancelled()));
    }
    auto slot = std::make_shared<FailureSlot>();
    std::weak_ptr<StatsSyncer> weak = weak_from_this();
    // Lets the gate ask again later, since remove() or forget() may come after the check above
    // while the write is still waiting.
    auto allowed = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard guard(self->lock_);
        return !self->forgotten_;
    };
    // Holds the payload as it is now, so what is remembered on success is exactly what was sent,
    // even if the statistics have moved on. The strong reference keeps the syncer alive until the
    // reply.
    auto upload = [self = shared_from_this(), next = std::move(next), slot](StatsWriteGate::Completion completion) {
        Cancellation cancellation;
        JSONValue::Object body{{"platform", JSONValue(std::string(Computer::platform))},
                               {"name", JSONValue(self->computer_.name)},
                               {"stats", JSONValue::encoding(next)}};
        self->client_.call(
            "PUT", std::string(AccountEndpoints::stats) + "/" + self->computer_.id, std::move(body), false,
            [self, next, slot, completion = std::move(completion)](AccountReply<HTTPResponse> reply) mutable {
                if (reply) {
                    {
                        std::lock_guard guard(self->lock_);
                        // Stored before completion(true), so that whoever hears of the success
                        // already gets the right answer from needsPush().
                        self->pushed_ = next;
                    }
                    return completion(true);
                }
                {
                    std::lock_guard guard(slot->lock);
                    // Must be stored before completion(false), which may end the write and have
                    // the slot read.
                    slot->failure = reply.error();
                }
                completion(false);
            },
            cancellation);
        return StatsWriteGate::Cancel([cancellation] { cancellation.cancel(); });
    };
    auto write = gate_.enqueue(std::nullopt, std::move(allowed), std::move(upload));
    write.whenEnded([slot, done = std::move(done)](StatsWriteGate::Outcome outcome) mutable {
        if (outcome == StatsWriteGate::Outcome::succeeded) return done({});
        std::optional<AccountFailure> failure;
        {
            std::lock_guard guard(slot->lock);
            failure = slot->failure;
        }
        // A failed request passes on its own failure; any other end, such as a write that was
        // never allowed to start, is reported as cancelled.
        if (outcome == StatsWriteGate::Outcome::failed && failure) return done(std::unexpected(*failure));
        done(std::unexpected(cancelled()));
    });
}

// Counts from the start of the last pull, whatever its result; without one it answers true.
bool StatsSyncer::pullsOnOpen(platform::Instant now) const {
    std::lock_guard guard(lock_);
    return !pulledAt_ || now - *pulledAt_ >= openPullInterval;
}

void StatsSyncer::pull(platform::Instant now, AccountCallback<bool> done) {
    {
        std::lock_guard guard(lock_);
        pulledAt_ = now;  // before the request: a failed download counts too
    }
    client_.getStats([self = shared_from_this(), done = std::move(done)](
                         AccountReply<std::vector<RemoteComputer>> reply) mutable {
        if (!reply) return done(std::unexpected(reply.error()));
        bool changed = false;
        {
            std::lock_guard guard(self->lock_);
            // A download begun before forget() may finish after it and must not bring the other
            // computers back. An unchanged list is not saved again and is reported as false.
            if (!self->forgotten_ && *reply != self->cache_.computers) {
                self->cache_.computers = std::move(*reply);
                // Inside the lock, so that two downloads finishing together
                // cannot write the file out of order.
                self->cache_.save(self->directory_);
                changed = true;
            }
        }
        // Called after the lock is released, so the callback may itself call computers() or
        // another method that takes it.
        done(changed);
    });
}

StatsWriteGate::Write StatsSyncer::remove(double waitSeconds) {
    {
        std::lock_guard guard(lock_);
        // Set before the deletion is queued, so that no upload allowed afterwards can put the
        // statistics back on the server.
        forgotten_ = true;
    }
    // Captures copies of the client and the path instead of this object, so the deletion can
    // finish after the syncer has gone.
    auto deletion = [client = client_, path = std::string(AccountEndpoints::stats) + "/" + computer_.id](
                        StatsWriteGate::Completion completion) {
        Cancellation cancellation;
        client.call(
            "DELETE", path, std::nullopt, false,
            [completion = std::move(completion)](AccountReply<HTTPResponse> reply) mutable { completion(reply.has_value()); },
            cancellation);
        return StatsWriteGate::Cancel([cancellation] { cancellation.cancel(); });
    };
    // Queued without an allowed check, as forgotten_ is already set and would refuse it.
    return gate_.enqueue(waitSeconds, std::move(deletion));
}

// Clears only what is kept on this computer; unlike remove(), it sends nothing to the server.
void StatsSyncer::forget() {
    {
        std::lock_guard guard(lock_);
        forgotten_ = true;
        cache_.computers.clear();
    }
    // Deleting after the lock is released is enough: pull() saves only under the lock and while
    // forgotten_ is false, so no later save can recreate the file.
    StatsCache::deleteFrom(directory_);
}

std::vector<ComputerStats> StatsSyncer::computers(const Stats& local, Time now) const {
    const std::string selfId = text::lowercased(computer_.id);
    std::vector<RemoteComputer> cached;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock, so the list can be built without it and the copies' fields moved
        // out below.
        cached = cache_.computers;
    }
    std::vector<ComputerStats> list;
    list.reserve(cached.size() + 1);
    // This computer comes first, with the untrimmed live figures and the present time as its
    // update time.
    list.push_back(ComputerStats{computer_.id, computer_.name, std::string(Computer::platform),
                                 TimeText::format(now, "yyyy-MM-ddTHH:mm:ss.SSSZ", TimeText::Zone::utc).value_or(""),
                                 true, JSONValue::encoding(local)});
    for (RemoteComputer& computer : cached) {
        // The server's copy of this computer is left out, as the live entry already stands for it.
        // Ids are compared without regard to case, so "A1" and "a1" are the same computer.
        if (text::lowercased(computer.id) == selfId) continue;
        list.push_back(ComputerStats{std::move(computer.id), std::move(computer.name), std::move(computer.platform),
                                     std::move(computer.updatedAt), false, std::move(computer.stats)});
    }
    return list;
}

}  // namespace kestrilo
