#pragma once
// The settings page's "account" message: the account state in its own JSON form, as the
// account service writes it (nine keys, absent values null).

#include "core/json/Value.h"

namespace kestrilo {

struct AccountMessage {
    json::Value account;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "account");
        o.append("account", account);
        return o;
    }
};

}  // namespace kestrilo
