#pragma once
// Proof key for the browser sign-in: a random verifier that never leaves the
// computer except in the code exchange, and its S256 challenge.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrilo::Pkce {

// 32 bytes from the system's secure random source, as base64url. Nothing
// when the source fails: a sign-in then fails rather than use weaker bytes.
[[nodiscard]] std::optional<std::string> makeVerifier();
// The verifier of given bytes.
[[nodiscard]] std::string verifier(std::span<const unsigned char> bytes);
// Base64 with "-" for "+", "_" for "/" and no padding.
[[nodiscard]] std::string base64url(std::span<const unsigned char> bytes);
// base64url of the SHA-256 digest of the verifier's UTF-8 bytes.
[[nodiscard]] std::string challenge(std::string_view verifier);

}  // namespace kestrilo::Pkce
