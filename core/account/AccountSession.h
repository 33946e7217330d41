#pragma once
// The stored sign-in: the base address it belongs to, the bearer token and
// the user. The token is a credential: no log line, page message or
// diagnostic ever holds it.

#include <string>

#include "core/account/AccountUser.h"
#include "core/json/Value.h"

namespace kestrilo {

struct AccountSession {
    std::string baseUrl;  // the absolute text of the base address
    std::string token;
    AccountUser user;

    [[nodiscard]] json::Value toJSON() const;
    static json::Result<AccountSession> fromJSON(const json::Value& v);

    friend bool operator==(const AccountSession&, const AccountSession&) = default;
};

}  // namespace kestrilo
