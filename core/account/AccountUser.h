#pragma once
// The signed-in user as the account service describes it.

#include <optional>
#include <string>

#include "core/json/Value.h"

namespace kestrilo {

struct AccountUser {
    // The Google account linked to the user.
    struct GoogleLink {
        std::string email;

        [[nodiscard]] json::Value toJSON() const;
        static json::Result<GoogleLink> fromJSON(const json::Value& v);
        friend bool operator==(const GoogleLink&, const GoogleLink&) = default;
    };

    std::string id;
    std::string email;
    std::optional<std::string> name;
    bool emailVerified = false;
    std::optional<GoogleLink> google;
    std::optional<std::string> createdAt;  // the service's time text, unchanged

    // "id", "email", "emailVerified" always; the optional members only when present.
    [[nodiscard]] json::Value toJSON() const;
    // Fails without a text "id" and "email"; every other member is optional.
    static json::Result<AccountUser> fromJSON(const json::Value& v);

    friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

}  // namespace kestrilo
