/*
 * Adapts a shared StatsSyncer to the interface the account service calls: millisecond counts
 * become the syncer's time type and its list of computers becomes a JSON array. The factory builds
 * a new syncer for each client it is given, all with one computer identity.
 */
#include "app/account/SessionStatsSync.h"

#include <optional>

namespace kestrilo {
namespace {

StatsSyncer::Time timeOf(std::int64_t milliseconds) {
    return StatsSyncer::Time(std::chrono::milliseconds(milliseconds));
}

}  // namespace

std::function<std::unique_ptr<AccountService::StatsSyncing>(const AccountClient&)> SessionStatsSync::factory(
    std::filesystem::path dataDirectory) {
    // The identity is computed at most once a run, on first use.
    auto computer = std::make_shared<std::optional<Computer>>();
    // The optional is captured by pointer, so copies of this function share one identity. It is
    // tested and filled without a lock: calls must come one at a time.
    return [dataDirectory = std::move(dataDirectory), computer](const AccountClient& client) {
        if (!*computer) *computer = Computer::current(dataDirectory);
        return std::make_unique<SessionStatsSync>(
            std::make_shared<StatsSyncer>(client, **computer, dataDirectory, Calendar::inCurrentZone()));
    };
}

bool SessionStatsSync::needsPush(const Stats& snapshot, std::int64_t now) {
    return syncer_->needsPush(snapshot, timeOf(now));
}

void SessionStatsSync::push(Stats snapshot, std::int64_t now, AccountCallback<void> done) {
    syncer_->push(snapshot, timeOf(now), std::move(done));
}

bool SessionStatsSync::pullsOnOpen(platform::Instant now) { return syncer_->pullsOnOpen(now); }

void SessionStatsSync::pull(platform::Instant now, AccountCallback<bool> done) { syncer_->pull(now, std::move(done)); }

json::Value SessionStatsSync::computers(const Stats& local, std::int64_t now) {
    json::Array list;
    for (const ComputerStats& computer : syncer_->computers(local, timeOf(now))) list.push_back(computer.toJSON());
    return list;
}

void SessionStatsSync::remove(std::chrono::seconds wait, std::move_only_function<void()> done) {
    // The outcome handed to this callback is dropped, so done does not learn whether the removal
    // succeeded.
    syncer_->remove(static_cast<double>(wait.count())).whenEnded([done = std::move(done)](auto) mutable { done(); });
}

}  // namespace kestrilo
