/*
 * Converts the user and the linked Google account to and from JSON, a form AccountSession also
 * stores. Reading is strict about "id" and "email" alone: another member of the wrong type is
 * treated as missing instead of failing the whole user.
 */
#include "core/account/AccountUser.h"

#include "core/json/Fields.h"

namespace kestrilo {

json::Value AccountUser::GoogleLink::toJSON() const { return json::makeObject({{"email", email}}); }

json::Result<AccountUser::GoogleLink> AccountUser::GoogleLink::fromJSON(const json::Value& v) {
    auto email = json::readString(v.find("email"));
    if (!v.isObject() || !email) return json::fail("a Google link needs a text \"email\"");
    return GoogleLink{*email};
}

json::Value AccountUser::toJSON() const {
    json::Object out;
    out.append("id", id);
    out.append("email", email);
    // Written when set, even if empty, so a round trip keeps an empty name apart from no name.
    if (name) out.append("name", *name);
    out.append("emailVerified", emailVerified);
    if (google) out.append("google", google->toJSON());
    if (createdAt) out.append("createdAt", *createdAt);
    return out;
}

json::Result<AccountUser> AccountUser::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a user is an object");
    auto id = json::readString(v.find("id"));
    auto email = json::readString(v.find("email"));
    if (!id || !email) return json::fail("a user needs a text \"id\" and \"email\"");
    AccountUser user;
    user.id = *id;
    user.email = *email;
    user.name = json::readString(v.find("name"));
    // A missing or non-boolean value counts as not verified.
    user.emailVerified = json::readBool(v.find("emailVerified")).value_or(false);
    // A link that cannot be read, such as one without "email", is dropped, and the user then
    // appears unlinked.
    if (const json::Value* google = v.find("google")) {
        if (auto link = GoogleLink::fromJSON(*google)) user.google = *link;
    }
    user.createdAt = json::readString(v.find("createdAt"));
    return user;
}

}  // namespace kestrilo
