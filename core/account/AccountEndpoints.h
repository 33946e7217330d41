#pragma once
// Where the account service is and how its requests are addressed: the base
// address, every request path, the client header.

#include <cstdint>
#include <optional>
#include <string>
#include <cstddef>
#include <string_view>

#include "core/net/URL.h"

namespace kestrilo::AccountEndpoints {

inline constexpr std::string_view googleStart = "/api/account/google/start";
inline constexpr std::string_view googleExchange = "/api/account/google/exchange";
inline constexpr std::string_view googleLinkTicket = "/api/account/google/link-ticket";
inline constexpr std::string_view google = "/api/account/google";
inline constexpr std::string_view emailStart = "/api/account/email/start";
inline constexpr std::string_view emailVerify = "/api/account/email/verify";
inline constexpr std::string_view me = "/api/account/me";
inline constexpr std::string_view logout = "/api/account/logout";
inline constexpr std::string_view account = "/api/account";
inline constexpr std::string_view settings = "/api/settings";
inline constexpr std::string_view stats = "/api/stats";
inline constexpr std::string_view updates = "/api/updates/mac";
inline constexpr std::string_view callbackPath = "/auth/callback";
inline constexpr std::string_view clientHeader = "x-kestrilo-client";
inline constexpr std::string_view clientValue = "desktop";

// The most the service takes in the body of one request (1 MiB): a settings
// document larger than this is not one it could have stored.
inline constexpr std::size_t uploadBytes = 1u << 20;

// The environment variable whose address replaces the built-in base.
inline constexpr std::string_view overrideVariable = "KESTRILO_ACCOUNT_URL";

// The built-in address of the service, fixed when the program is built.
[[nodiscard]] URL defaultBase();

// KESTRILO_ACCOUNT_URL when it parses as an address with a scheme, else the
// built-in one; read anew on every call.
[[nodiscard]] URL base();

// `path` (which begins with "/") resolved against `base`: the base's path
// and query give way to it.
[[nodiscard]] URL url(const URL& base, std::string_view path);

// The browser sign-in's start address: the start path on the base with
// exactly the items client, port, challenge and, when given, link.
[[nodiscard]] URL startURL(const URL& base, std::string_view challenge, std::uint16_t port,
                           const std::optional<std::string>& link);

}  // namespace kestrilo::AccountEndpoints
