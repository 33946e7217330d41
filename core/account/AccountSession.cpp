/*
 * Converts the stored sign-in to and from JSON. The token is part of the output, so that output
 * must stay out of logs and page messages too.
 */
#include "core/account/AccountSession.h"

#include "core/json/Fields.h"

namespace kestrilo {

json::Value AccountSession::toJSON() const {
    return json::makeObject({{"baseUrl", baseUrl}, {"token", token}, {"user", user.toJSON()}});
}

json::Result<AccountSession> AccountSession::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a session is an object");
    auto baseUrl = json::readString(v.find("baseUrl"));
    auto token = json::readString(v.find("token"));
    const json::Value* userValue = v.find("user");
    // A missing user is refused here, before the pointer is dereferenced; whether a present one is
    // well formed is for AccountUser::fromJSON to judge.
    if (!baseUrl || !token || !userValue) return json::fail("a session needs \"baseUrl\", \"token\" and \"user\"");
    auto user = KESTRILO_TRY(AccountUser::fromJSON(*userValue));
    return AccountSession{*baseUrl, *token, std::move(user)};
}

}  // namespace kestrilo
