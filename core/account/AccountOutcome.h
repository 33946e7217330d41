/*
 * Carries the success of an account action from AccountRequest::run to its callback; a failure
 * travels in the AccountReply instead.
 */
#pragma once
// What the account service answered to one account request.

#include <variant>

#include "core/account/AccountUser.h"
#include "core/account/SignIn.h"

namespace kestrilo {

struct AccountOutcome {
    struct SignedIn {
        SignIn signIn;
        friend bool operator==(const SignedIn&, const SignedIn&) = default;
    };
    struct User {
        AccountUser user;
        friend bool operator==(const User&, const User&) = default;
    };
    // The answer to EmailStart, which has nothing to hand back.
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
    // Empty like Done but a type of its own, so a callback can tell that the account is gone.
    struct Deleted {
        friend bool operator==(const Deleted&, const Deleted&) = default;
    };

    std::variant<SignedIn, User, Done, Deleted> value;
    friend bool operator==(const AccountOutcome&, const AccountOutcome&) = default;
};

}  // namespace kestrilo
