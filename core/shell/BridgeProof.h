#pragma once
// How the settings page knows that it speaks to the program that served it,
// not to whoever holds its port once that program has gone: index.html
// carries a key of the host's own (filled in under the window's secret path;
// the page never sends it anywhere), the page opens every bridge connection
// with a fresh nonce in its address ("bridge?nonce=<hex>"), and the host's
// first message on it is the key's HMAC-SHA-256 of that nonce. The page
// sends and believes nothing on a connection before that proof; a proof
// seen once proves no other connection. The host's last message, when it
// lets the page go for good, is the goodbye, after which the page stops
// reconnecting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::BridgeProof {

// The element of index.html whose empty content the host fills with its key.
inline constexpr std::string_view keyMarker = R"(<meta name="kestrilo-bridge-key" content="">)";
inline constexpr std::string_view goodbyeMessage = R"({"type":"goodbye"})";
// What a nonce may be: hex digits, from 128 bits (the page sends 256).
inline constexpr std::size_t minNonceDigits = 32;
inline constexpr std::size_t maxNonceDigits = 128;

// The nonce of a bridge address's query, which must be exactly
// "nonce=<hex digits>"; nothing for any other query.
[[nodiscard]] std::optional<std::string_view> nonceOf(std::string_view query);

// `page` with `key` in the marker's content; the page as it was when it has
// no marker (a file other than index.html).
[[nodiscard]] std::string withKey(std::string page, std::string_view key);

// The host's first message on a connection opened with `nonce`:
// {"type":"proof","proof":"<lowercase hex of HMAC-SHA-256(key, nonce)>"}, the
// key and the nonce taken as their text's bytes.
[[nodiscard]] std::string proofMessage(std::string_view key, std::string_view nonce);

}  // namespace kestrilo::BridgeProof
