#pragma once
// An account action the settings page asked for and that runs against the
// account service as one or two requests.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/account/AccountClient.h"
#include "core/account/AccountOutcome.h"
#include "core/json/Value.h"

namespace kestrilo {

class AccountRequest {
public:
    struct EmailStart {
        std::string email;
        friend bool operator==(const EmailStart&, const EmailStart&) = default;
    };
    struct EmailVerify {
        std::string email;
        std::string code;
        friend bool operator==(const EmailVerify&, const EmailVerify&) = default;
    };
    struct Rename {
        std::string name;
        friend bool operator==(const Rename&, const Rename&) = default;
    };
    struct UnlinkGoogle {
        friend bool operator==(const UnlinkGoogle&, const UnlinkGoogle&) = default;
    };
    struct DeleteAccount {
        friend bool operator==(const DeleteAccount&, const DeleteAccount&) = default;
    };
    using Case = std::variant<EmailStart, EmailVerify, Rename, UnlinkGoogle, DeleteAccount>;

    explicit AccountRequest(Case value) : value(std::move(value)) {}

    // From the page message's body; nothing when its "type" is not one of
    // the five or a field it needs is missing or not text. E-mail and code
    // are trimmed; a name is taken as it is.
    static std::optional<AccountRequest> parse(const json::Value& body);

    // The case's name: "emailStart", "emailVerify", "rename", "unlinkGoogle", "deleteAccount".
    [[nodiscard]] std::string action() const;
    // Runs with the session's token ("rename", "unlinkGoogle", "deleteAccount").
    [[nodiscard]] bool signedIn() const;

    // The client requests of this action; the first failure is the run's.
    void run(const AccountClient& client, AccountCallback<AccountOutcome> done) const;

    Case value;
    friend bool operator==(const AccountRequest&, const AccountRequest&) = default;
};

}  // namespace kestrilo
