#pragma once
// The answer to one account request of the settings page: the page's
// "accountResult" message.

#include <cstdint>
#include <optional>
#include <string>

#include "core/account/AccountFailure.h"
#include "core/json/Value.h"

namespace kestrilo {

struct AccountResult {
    std::string action;
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::int64_t> retryAfter;

    static AccountResult success(std::string action) { return AccountResult{std::move(action), true, std::nullopt, std::nullopt}; }
    // The failure's code word and, for a rejected request, the retry time.
    static AccountResult failure(std::string action, const AccountFailure& failure) {
        return AccountResult{std::move(action), false, failure.code(), failure.retryAfter()};
    }

    // "type": "accountResult", "action", "ok", "error" (null when absent),
    // and "retryAfter" only when present.
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const AccountResult&, const AccountResult&) = default;
};

}  // namespace kestrilo
