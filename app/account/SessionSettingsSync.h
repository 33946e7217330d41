#pragma once
// The settings syncer of one signed-in session, as the account service's
// schedule drives it. Once the session is replaced or dropped (forget), an
// operation still in flight changes no live settings: its transform gives
// the settings back unchanged when the road runs it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/account/AccountService.h"
#include "core/sync/SettingsSyncer.h"

namespace kestrilo {

class SessionSettingsSync final : public AccountService::SettingsSyncing {
public:
    // How the account service makes the syncer of every session.
    static std::function<std::unique_ptr<AccountService::SettingsSyncing>(const AccountClient&)> factory(
        SettingsSyncer::Hooks hooks, std::filesystem::path dataDirectory);

    SessionSettingsSync(const AccountClient& client, const SettingsSyncer::Hooks& hooks,
                        std::filesystem::path dataDirectory);

    void pull(AccountCallback<bool> done) override;
    void push(AccountCallback<bool> done) override;
    void forget() override { retired_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> retired_ = std::make_shared<std::atomic<bool>>(false);
    SettingsSyncer syncer_;
};

}  // namespace kestrilo
