#pragma once
// The keychain item in which earlier releases kept the sign-in. This system
// has no keychain, so no such item can exist: every look-up and deletion
// answers "no such item", and the migration finds nothing to move. The type
// stays so that the start-up road is the same everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo {

class SessionKeychain {
public:
    static constexpr std::string_view defaultService = "com.mavendel.kestrilo.account";
    static constexpr std::int32_t noSuchItem = -25300;

    struct Read {
        std::int32_t status = noSuchItem;
        std::optional<std::string> data;  // present only with status 0
    };

    SessionKeychain(std::string service, std::string account) : service(std::move(service)), account(std::move(account)) {}

    std::string service;
    std::string account;

    // Never shows a prompt.
    [[nodiscard]] Read loadDataWithoutPrompt() const { return Read{}; }
    [[nodiscard]] std::int32_t deleteWithoutPrompt() const { return noSuchItem; }
};

}  // namespace kestrilo
