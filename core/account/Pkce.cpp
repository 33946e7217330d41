/*
 * Draws random bytes from OpenSSL, spells them as unpadded base64url text and hashes that text
 * with SHA-256. Verifier and challenge share one encoder, and the challenge is taken over the
 * encoded characters, not over the random bytes behind them. The keyed digest stands apart from
 * that path and returns its 32 bytes unencoded.
 */
#include "core/account/Pkce.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace kestrilo::Pkce {

std::optional<std::string> makeVerifier() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    return verifier(bytes);
}

std::string verifier(std::span<const unsigned char> bytes) { return base64url(bytes); }

std::string base64url(std::span<const unsigned char> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Three bytes make 24 bits, cut into four six-bit indices: 0x4D 0x61 0x6E gives 19, 22, 5 and
    // 46, so "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over gives two characters and two give three, with the missing low bits as
    // zero: 0xFF alone becomes "_w". A 32-byte verifier is thus 43 characters long.
    if (bytes.size() - i == 1) {
        unsigned v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url(digest);
}

std::array<unsigned char, 32> hmacSha256(std::string_view key, std::string_view message) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest.data(), &length);
    return digest;
}

}  // namespace kestrilo::Pkce
