#pragma once
// The result of a successful sign-in: the new session's bearer token (never
// empty, never logged) and the user.

#include <string>

#include "core/account/AccountUser.h"

namespace kestrilo {

struct SignIn {
    std::string token;
    AccountUser user;

    friend bool operator==(const SignIn&, const SignIn&) = default;
};

}  // namespace kestrilo
