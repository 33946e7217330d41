#pragma once
// Carries the user's settings between this computer and the account service
// for one signed-in session. `pull` fetches the server's document, merges it
// three-way with the local settings, applies the merge and uploads it when it
// differs from the server's; `push` uploads the local settings when they
// differ from the last agreed document. Both upload through one loop that
// resolves revision conflicts by merging again, at most `maxConflictRetries`
// times. After every agreement the sync base is rewritten.
//
// The syncer keeps no timers and no state between operations: its owner
// decides when to run it and runs at most one operation at a time (the sync
// base is single-writer). It reaches the live settings only through its two
// hooks, which decide where their work runs. Completions run on whichever
// thread answered last (the transport's, or a hook's): hop before touching
// state. An operation keeps what it needs alive, so the syncer may go while
// one is in flight; its completion still runs once.
//
// A stored base that is there but cannot be read fails the operation before
// anything is merged, applied or uploaded ("sync: READ BASE FAILED "): without
// it the server's values would win over every change made here since the last
// agreement. The next operation reads it again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "core/account/AccountClient.h"
#include "core/account/AccountFailure.h"
#include "core/model/AppSettings.h"
#include "core/sync/SyncBase.h"

namespace kestrilo {

class SettingsSyncer {
public:
    using Transform = std::function<AppSettings(AppSettings)>;

    // Each answers exactly once, on a thread of its own choosing.
    struct Hooks {
        // Answers a copy of the current settings.
        std::function<void(std::function<void(AppSettings)>)> settings;
        // Applies the transform to the live settings, as they are when it
        // runs, along the one settings road; answers whether they changed.
        std::function<void(Transform, std::function<void(bool)>)> update;
    };

    // Whether the live settings changed during the operation, or why it failed.
    using Outcome = std::expected<bool, AccountFailure>;
    using Completion = std::move_only_function<void(Outcome)>;

    // Conflict merges one upload may make: at most four requests.
    static constexpr int maxConflictRetries = 3;

    AccountClient client;
    std::filesystem::path directory;  // holds "sync-base.json"
    Hooks hooks;
    // How "sync-base.json" is read: a seam for reads that fail.
    SyncBase::FileReader readBaseFile = FileSystem::readFile;

    SettingsSyncer(AccountClient accountClient, std::filesystem::path dataDirectory, Hooks settingsHooks)
        : client(std::move(accountClient)), directory(std::move(dataDirectory)), hooks(std::move(settingsHooks)) {}

    void pull(Completion done) const;
    void push(Completion done) const;

private:
    struct Operation;
};

}  // namespace kestrilo
