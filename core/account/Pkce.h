#pragma once
// Proof key for the browser sign-in: a random verifier that never leaves the
// computer except in the code exchange, and its S256 challenge. Also the keyed
// digest with which the settings page's bridge proves its host (BridgeProof).

#include <array>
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
// HMAC-SHA-256 of `message` under `key` (both taken as their bytes).
[[nodiscard]] std::array<unsigned char, 32> hmacSha256(std::string_view key, std::string_view message);

}  // namespace kestrilo::Pkce
