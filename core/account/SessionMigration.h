#pragma once
// The one-time move of a sign-in from the legacy keychain item into the
// session file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/account/AccountSession.h"
#include "core/account/SessionKeychain.h"

namespace kestrilo::SessionMigration {

enum class Outcome {
    migrated,     // the session is in the file and the item is gone
    notReadable,  // an item may exist but cannot be read without a prompt; nothing changed
    nothing,      // no item, or an unusable item that has been deleted
    notSaved,     // the item was read but the file could not be written; the item stays
};

Outcome run(const std::function<SessionKeychain::Read()>& read, const std::function<bool(const AccountSession&)>& save,
            const std::function<std::int32_t()>& remove);

}  // namespace kestrilo::SessionMigration
