/*
 * Reads the nonce from a bridge address, writes the key into the page and answers a nonce with its
 * keyed hash. withKey and proofMessage must be given the same key, or the page could not match the
 * proof.
 */
#include "core/shell/BridgeProof.h"

#include "core/account/Pkce.h"

namespace kestrilo::BridgeProof {

namespace {
constexpr std::string_view noncePrefix = "nonce=";

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::optional<std::string_view> nonceOf(std::string_view query) {
    if (!query.starts_with(noncePrefix)) return std::nullopt;
    const std::string_view nonce = query.substr(noncePrefix.size());
    if (nonce.size() < minNonceDigits || nonce.size() > maxNonceDigits) return std::nullopt;
    // Further parameters fail here too, since "&" and "=" are no hex digits.
    for (char c : nonce)
        if (!hexDigit(c)) return std::nullopt;
    // A view into the query's text, valid only as long as that text.
    return nonce;
}

std::string withKey(std::string page, std::string_view key) {
    const auto at = page.find(keyMarker);
    if (at == std::string::npos) return page;
    // The marker ends in `content="">`: the key goes between its quotes.
    page.insert(at + keyMarker.size() - 2, key);
    return page;
}

std::string proofMessage(std::string_view key, std::string_view nonce) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string message = R"({"type":"proof","proof":")";
    for (unsigned char c : Pkce::hmacSha256(key, nonce)) {
        // High half first: the byte 0xAF becomes "af".
        message.push_back(digits[c >> 4]);
        message.push_back(digits[c & 15]);
    }
    message += R"("})";
    return message;
}

}  // namespace kestrilo::BridgeProof
