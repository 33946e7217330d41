#include "core/sync/SettingsSyncer.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "core/store/Diag.h"
#include "core/sync/SettingsSync.h"
#include "core/sync/SyncBase.h"

namespace kestrilo {

// One pull or push: a copy of what the syncer holds, the completion, and
// whether the live settings changed so far. Every step holds it.
struct SettingsSyncer::Operation : std::enable_shared_from_this<Operation> {
    AccountClient client;
    std::filesystem::path directory;
    Hooks hooks;
    SyncBase::FileReader readBaseFile;
    Completion done;
    bool changed = false;

    Operation(const SettingsSyncer& syncer, Completion completion)
        : client(syncer.client),
          directory(syncer.directory),
          hooks(syncer.hooks),
          readBaseFile(syncer.readBaseFile),
          done(std::move(completion)) {}

    void finish(Outcome outcome) {
        if (done) std::exchange(done, nullptr)(std::move(outcome));
    }

    // The stored base, or nothing when there is none; a base that could not
    // be read ends the operation, which then changes and sends nothing.
    std::optional<std::optional<SyncBase>> readBase() {
        auto base = SyncBase::read(directory, readBaseFile);
        if (base) return std::move(*base);
        const std::string reason = base.error().message;
        Diag::log([&] { return fmt::format("sync: READ BASE FAILED {}", reason); });
        finish(std::unexpected(AccountFailure::other("sync base: " + reason)));
        return std::nullopt;
    }

    static std::optional<SyncDocument> documentOf(const std::optional<SyncBase>& base) {
        return base ? std::optional<SyncDocument>(base->document) : std::nullopt;
    }
    static SettingsSync::Gestures keptOf(const std::optional<SyncBase>& base) {
        return base ? base->kept : SettingsSync::Gestures{};
    }

    // Merges `remote` with `local`, the document of the settings `snapshot`
    // (against `base`), applies
    // the merge through the update hook and answers the merge that was
    // applied and the settings as they are afterwards. When the live
    // settings moved on since the snapshot (a save landed in between), the
    // merge is made again from them, so that such an edit is kept rather than
    // overwritten and uploaded as reverted.
    void mergeAndApply(const AppSettings& snapshot, const SyncDocument& local, const std::optional<SyncBase>& base,
                       const SyncDocument& remote, std::function<void(SyncDocument merged, AppSettings after)> then) {
        const std::optional<SyncDocument> baseDocument = documentOf(base);
        const SettingsSync::Gestures kept = keptOf(base);
        // Two documents within bounds may merge into one beyond them.
        auto merged = std::make_shared<SyncDocument>(SettingsSync::merge(baseDocument, local, remote).bounded());
        Transform transform = [snapshot, baseDocument, kept, remote, merged](const AppSettings& live) {
            if (!(live == snapshot))
                *merged = SettingsSync::merge(baseDocument, SettingsSync::extract(live, baseDocument, kept), remote)
                              .bounded();
            return SettingsSync::apply(*merged, live);
        };
        hooks.update(std::move(transform),
                     [self = shared_from_this(), merged, then = std::move(then)](bool applied) {
                         self->changed = self->changed || applied;
                         self->hooks.settings([merged, then](AppSettings after) { then(*merged, std::move(after)); });
                     });
    }

    void pull() {
        client.getSettings([self = shared_from_this()](AccountReply<RemoteSettings> reply) mutable {
            if (!reply) return self->finish(std::unexpected(std::move(reply.error())));
            auto read = self->readBase();
            if (!read) return;
            self->hooks.settings([self, remote = std::move(*reply), base = std::move(*read)](AppSettings s) mutable {
                self->pulled(std::move(remote), std::move(base), std::move(s));
            });
        });
    }

    void pulled(RemoteSettings remote, std::optional<SyncBase> base, AppSettings settings) {
        const SyncDocument local = SettingsSync::extract(settings, documentOf(base), keptOf(base));
        if (!remote.settings || remote.revision <= 0)
            return put(local, std::move(settings), remote.revision, std::nullopt, 0);
        SyncDocument theirs = remote.settings->withoutNulls();
        if (base && base->revision >= remote.revision) {
            // Nothing new on the server: only local changes travel.
            if (local == base->document) return finish(false);
            const std::int64_t revision = base->revision;
            return put(local, std::move(settings), revision, std::move(base), 0);
        }
        const std::int64_t revision = remote.revision;
        mergeAndApply(settings, local, base, theirs,
                      [self = shared_from_this(), theirs, revision](SyncDocument merged, AppSettings after) mutable {
                          // Saved before any upload, so that a failed upload
                          // leaves a base matching the server's copy.
                          SyncBase agreed{revision, theirs, SettingsSync::kept(theirs, after, merged)};
                          agreed.save(self->directory);
                          if (merged == theirs) return self->finish(self->changed);
                          self->put(std::move(merged), std::move(after), revision, std::move(agreed), 0);
                      });
    }

    void push() {
        auto read = readBase();
        if (!read) return;
        hooks.settings([self = shared_from_this(), base = std::move(*read)](AppSettings settings) mutable {
            SyncDocument local = SettingsSync::extract(settings, documentOf(base), keptOf(base));
            if (base && local == base->document) return self->finish(false);
            const std::int64_t revision = base ? base->revision : 0;
            self->put(std::move(local), std::move(settings), revision, std::move(base), 0);
        });
    }

    void put(SyncDocument document, AppSettings from, std::int64_t baseRevision, std::optional<SyncBase> base,
             int attempt) {
        auto sent = std::make_shared<SyncDocument>(std::move(document));
        client.putSettings(baseRevision, *sent,
                           [self = shared_from_this(), sent, from = std::move(from), baseRevision,
                            base = std::move(base), attempt](AccountReply<PutResult> reply) mutable {
                               if (!reply) return self->finish(std::unexpected(std::move(reply.error())));
                               self->answered(std::move(*sent), from, baseRevision, std::move(base), attempt,
                                              std::move(*reply));
                           });
    }

    void answered(SyncDocument sent, const AppSettings& from, std::int64_t baseRevision, std::optional<SyncBase> base,
                  int attempt, PutResult result) {
        if (const PutResult::Saved* saved = result.asSaved()) {
            SyncBase agreed{saved->revision, sent, SettingsSync::kept(sent, from, std::nullopt)};
            agreed.save(directory);
            return finish(changed);
        }
        const RemoteSettings current = result.asConflict()->current;
        Diag::log([&] {
            return fmt::format("sync: revision conflict at {}, server has {} (attempt {})", baseRevision,
                               current.revision, attempt + 1);
        });
        if (attempt == maxConflictRetries) return finish(std::unexpected(AccountFailure(AccountError::conflicts())));
        SyncDocument theirs = current.settings.value_or(SyncDocument()).withoutNulls();
        const std::int64_t revision = current.revision;
        hooks.settings([self = shared_from_this(), base = std::move(base), theirs = std::move(theirs), revision,
                        attempt](AppSettings snapshot) mutable {
            const SyncDocument local = SettingsSync::extract(snapshot, documentOf(base), keptOf(base));
            self->mergeAndApply(snapshot, local, base, theirs,
                                [self, theirs, revision, attempt](SyncDocument merged, AppSettings after) mutable {
                                    SyncBase agreed{revision, theirs, SettingsSync::kept(theirs, after, merged)};
                                    agreed.save(self->directory);
                                    // Sent again even when it equals the server's copy.
                                    self->put(std::move(merged), std::move(after), revision, std::move(agreed),
                                              attempt + 1);
                                });
        });
    }
};

void SettingsSyncer::pull(Completion done) const { std::make_shared<Operation>(*this, std::move(done))->pull(); }

void SettingsSyncer::push(Completion done) const { std::make_shared<Operation>(*this, std::move(done))->push(); }

}  // namespace kestrilo
