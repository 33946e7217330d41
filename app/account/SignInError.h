#pragma once
// Why a wait for the browser's sign-in code ended without one.

#include <string>

namespace kestrilo {

struct SignInError {
    enum class Kind { failed, timeout, cancelled };
    Kind kind = Kind::failed;
    std::string reason;  // for `failed`: the browser's word, "no code", or why listening failed

    static SignInError failed(std::string reason) { return SignInError{Kind::failed, std::move(reason)}; }
    static SignInError timeout() { return SignInError{Kind::timeout, {}}; }
    static SignInError cancelled() { return SignInError{Kind::cancelled, {}}; }

    friend bool operator==(const SignInError&, const SignInError&) = default;
};

}  // namespace kestrilo
