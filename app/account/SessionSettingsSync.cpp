/*
 * Passes one session's pulls and pushes to a SettingsSyncer whose update hook is wrapped around a
 * flag that forget() sets. A transform that runs after forget() returns the settings it was given,
 * while the answer callback goes through unwrapped either way.
 */
#include "app/account/SessionSettingsSync.h"

namespace kestrilo {
namespace {

// The hooks of one session: the update's transform checks, when the road
// runs it on the main loop, that the session is still the one held.
SettingsSyncer::Hooks guarded(const SettingsSyncer::Hooks& hooks, std::shared_ptr<std::atomic<bool>> retired) {
    SettingsSyncer::Hooks out;
    out.settings = hooks.settings;
    // The flag is held by shared pointer, so an update that runs after this session's syncer is
    // destroyed can still read it.
    out.update = [update = hooks.update, retired](SettingsSyncer::Transform transform, std::function<void(bool)> answer) {
        update(
            [retired, transform = std::move(transform)](AppSettings settings) {
                return retired->load() ? settings : transform(std::move(settings));
            },
            std::move(answer));
    };
    return out;
}

}  // namespace

std::function<std::unique_ptr<AccountService::SettingsSyncing>(const AccountClient&)> SessionSettingsSync::factory(
    SettingsSyncer::Hooks hooks, std::filesystem::path dataDirectory) {
    return [hooks = std::move(hooks), dataDirectory = std::move(dataDirectory)](const AccountClient& client) {
        return std::make_unique<SessionSettingsSync>(client, hooks, dataDirectory);
    };
}

// retired_ is declared before syncer_ and so is built first; in the other order guarded would copy
// a pointer not yet constructed.
SessionSettingsSync::SessionSettingsSync(const AccountClient& client, const SettingsSyncer::Hooks& hooks,
                                         std::filesystem::path dataDirectory)
    : syncer_(client, std::move(dataDirectory), guarded(hooks, retired_)) {}

void SessionSettingsSync::pull(AccountCallback<bool> done) { syncer_.pull(std::move(done)); }

void SessionSettingsSync::push(AccountCallback<bool> done) { syncer_.push(std::move(done)); }

}  // namespace kestrilo
