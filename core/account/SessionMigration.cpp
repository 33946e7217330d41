/*
 * Moves a stored sign-in by driving three callbacks in a fixed order: read, save, delete. Deletion
 * follows only a successful save or data that is no session, so after a failed write the item is
 * still there for another run.
 */
#include "core/account/SessionMigration.h"

#include "core/json/Parser.h"
#include "core/store/Diag.h"

namespace kestrilo::SessionMigration {
namespace {

// An item that is already gone counts as deleted; another failure is logged and does not change
// the outcome.
void removeItem(const std::function<std::int32_t()>& remove) {
    std::int32_t status = remove();
    if (status != 0 && status != SessionKeychain::noSuchItem)
        Diag::log([&] { return "account: KEYCHAIN DELETE FAILED " + std::to_string(status); });
}

}  // namespace

Outcome run(const std::function<SessionKeychain::Read()>& read, const std::function<bool(const AccountSession&)>& save,
            const std::function<std::int32_t()>& remove) {
    SessionKeychain::Read item = read();
    if (item.status == SessionKeychain::noSuchItem) return Outcome::nothing;
    // Status 0 without data also ends here, before anything is deleted.
    if (item.status != 0 || !item.data) return Outcome::notReadable;
    auto tree = json::parse(*item.data, json::ParseLimits{64, 1u << 20});
    auto session = tree ? AccountSession::fromJSON(*tree) : json::Result<AccountSession>(json::fail("not JSON"));
    if (!session) {
        removeItem(remove);
        return Outcome::nothing;
    }
    if (!save(*session)) return Outcome::notSaved;
    removeItem(remove);
    return Outcome::migrated;
}

}  // namespace kestrilo::SessionMigration
