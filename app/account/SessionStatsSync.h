#pragma once
// The statistics syncer of one signed-in session, as the account service's
// schedule drives it.

#include <functional>
#include <memory>

#include "app/account/AccountService.h"
#include "app/stats/StatsSyncer.h"

namespace kestrilo {

class SessionStatsSync final : public AccountService::StatsSyncing {
public:
    // How the account service makes the statistics syncer of every session:
    // this computer's identity and the calendar are worked out once.
    static std::function<std::unique_ptr<AccountService::StatsSyncing>(const AccountClient&)> factory(
        std::filesystem::path dataDirectory);

    explicit SessionStatsSync(std::shared_ptr<StatsSyncer> syncer) : syncer_(std::move(syncer)) {}

    bool needsPush(const Stats& snapshot, std::int64_t now) override;
    void push(Stats snapshot, std::int64_t now, AccountCallback<void> done) override;
    bool pullsOnOpen(platform::Instant now) override;
    void pull(platform::Instant now, AccountCallback<bool> done) override;
    json::Value computers(const Stats& local, std::int64_t now) override;
    void remove(std::chrono::seconds wait, std::move_only_function<void()> done) override;
    void forget() override { syncer_->forget(); }

private:
    std::shared_ptr<StatsSyncer> syncer_;
};

}  // namespace kestrilo
