#pragma once
// How an account operation failed: an AccountError, or something that is not
// one (a request body that cannot be written as JSON, an operation given up).
// Such a failure shows on the page as "error".

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/account/AccountError.h"

namespace kestrilo {

class AccountFailure {
public:
    AccountFailure(AccountError error) : value_(std::move(error)) {}  // NOLINT: an AccountError is a failure
    static AccountFailure other(std::string description) { return AccountFailure(Other{std::move(description)}); }

    // The AccountError, when this is one.
    [[nodiscard]] const AccountError* accountError() const { return std::get_if<AccountError>(&value_); }
    [[nodiscard]] bool is(AccountError::Case kind) const {
        const AccountError* error = accountError();
        return error && error->kind() == kind;
    }
    // The page's code word: the error's own, else "error".
    [[nodiscard]] std::string code() const { return accountError() ? accountError()->code() : "error"; }
    [[nodiscard]] std::optional<std::int64_t> retryAfter() const {
        return accountError() ? accountError()->retryAfter() : std::nullopt;
    }
    // A description for a log line; the code word for an AccountError.
    [[nodiscard]] std::string description() const {
        if (const Other* other = std::get_if<Other>(&value_)) return other->description;
        return code();
    }

    friend bool operator==(const AccountFailure&, const AccountFailure&) = default;

private:
    struct Other {
        std::string description;
        friend bool operator==(const Other&, const Other&) = default;
    };
    explicit AccountFailure(Other other) : value_(std::move(other)) {}
    std::variant<AccountError, Other> value_;
};

}  // namespace kestrilo
