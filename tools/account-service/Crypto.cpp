/*
 * Makes random tokens and codes and hashes text, using OpenSSL. Both random functions draw from
 * randomBytes(), which ends the process when the generator fails, so callers have no error to
 * handle. Both SHA-256 functions share digest() and differ only in how they spell its 32 bytes.
 */
#include "tools/account-service/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace kestrilo::service::Crypto {
namespace {

std::vector<unsigned char> randomBytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    // A service that cannot draw secure random numbers must not hand out
    // guessable tokens.
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) std::abort();
    return bytes;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

}  // namespace

std::string randomHex(std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Two digits a byte, high half first: 0xa7 gives "a7", and 16 bytes give 32 characters.
    for (unsigned char b : randomBytes(count)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string randomDigits(std::size_t count) {
    std::string out;
    // Skipped bytes can leave the code short, so more are drawn until it is full.
    while (out.size() < count) {
        for (unsigned char b : randomBytes(count)) {
            // 250 is 25 times 10; the bytes 250 to 255 would give 0 to 5 an extra chance.
            if (b >= 250) continue;  // keeps the digits uniform
            out += static_cast<char>('0' + b % 10);
            if (out.size() == count) break;
        }
    }
    return out;
}

std::string sha256Hex(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest(text)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string sha256Base64url(std::string_view text) {
    auto bytes = digest(text);
    std::array<unsigned char, 64> encoded{};
    // 32 bytes encode to 44 characters and a closing NUL, which fits in 64. The last character is
    // the one '=' skipped below, leaving 43.
    int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    std::string out;
    for (int i = 0; i < length; ++i) {
        char c = static_cast<char>(encoded[static_cast<std::size_t>(i)]);
        if (c == '=') continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

}  // namespace kestrilo::service::Crypto
