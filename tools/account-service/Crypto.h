#pragma once
// The few cryptographic helpers of the local account service.

#include <string>
#include <string_view>

namespace kestrilo::service::Crypto {

// `bytes` random bytes from the system's secure source, as lower-case hex.
std::string randomHex(std::size_t bytes);
// A random decimal code of `digits` digits.
std::string randomDigits(std::size_t digits);
// SHA-256 of the text, as lower-case hex (how tokens are kept at rest).
std::string sha256Hex(std::string_view text);
// SHA-256 of the text in base64url without padding (a PKCE challenge).
std::string sha256Base64url(std::string_view text);

}  // namespace kestrilo::service::Crypto
