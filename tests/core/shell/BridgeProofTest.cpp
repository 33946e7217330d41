/*
 * Checks the proof of a shared key on plain strings, one step per test: a nonce is read from a
 * query string, the key is written into the page's head, and a proof message is computed from key
 * and nonce. The steps share no state here, so a failure points at one of them.
 */
#include "core/shell/BridgeProof.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrilo {
namespace {

TEST(BridgeProofTest, OnlyANonceOfHexDigitsAloneInTheQueryIsTaken) {
    const std::string nonce(64, 'a');
    // The length limits are tested on both sides: 32 and 128 digits pass, 31 and 129 do not.
    // Another parameter before or after the nonce refuses the whole query instead of being
    // skipped, and the parameter's name is case sensitive.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"nonce=" + nonce, nonce},
        {"nonce=" + std::string(32, '7'), std::string(32, '7')},
        {"nonce=" + std::string(128, 'F'), std::string(128, 'F')},
        {"nonce=" + std::string(31, '7'), std::nullopt},
        {"nonce=" + std::string(129, '7'), std::nullopt},
        {"nonce=", std::nullopt},
        {"", std::nullopt},
        {"nonce=" + std::string(63, 'a') + "g", std::nullopt},
        {"nonce=" + nonce + "&x=1", std::nullopt},
        {"x=1&nonce=" + nonce, std::nullopt},
        {"Nonce=" + nonce, std::nullopt},
    };
    for (const auto& [query, expected] : cases) {
        const auto taken = BridgeProof::nonceOf(query);
        EXPECT_EQ(taken ? std::optional<std::string>(*taken) : std::nullopt, expected) << query;
    }
}

TEST(BridgeProofTest, TheKeyGoesIntoTheMarkerAndNowhereElse) {
    const std::string page = "<head>" + std::string(BridgeProof::keyMarker) + "<title>k</title>";
    EXPECT_EQ(BridgeProof::withKey(page, "abc123"), R"(<head><meta name="kestrilo-bridge-key" content="abc123"><title>k</title>)");
    // A page without the marker comes back unchanged; the key is not added somewhere else.
    EXPECT_EQ(BridgeProof::withKey("<head><title>k</title>", "abc123"), "<head><title>k</title>");
}

TEST(BridgeProofTest, TheProofIsTheKeysHmacSha256OfTheNonce) {
    // RFC 4231, test case 2, and the page's own kind of key and nonce.
    EXPECT_EQ(BridgeProof::proofMessage("Jefe", "what do ya want for nothing?"),
              R"({"type":"proof","proof":"5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"})");
    // The two inputs differ in their last character alone, first in the nonce and then in the key,
    // so a proof that cut either one short would fail here.
    EXPECT_NE(BridgeProof::proofMessage(std::string(64, 'a'), std::string(64, '0')),
              BridgeProof::proofMessage(std::string(64, 'a'), std::string(63, '0') + "1"));
    EXPECT_NE(BridgeProof::proofMessage(std::string(64, 'a'), std::string(64, '0')),
              BridgeProof::proofMessage(std::string(63, 'a') + "b", std::string(64, '0')));
}

}  // namespace
}  // namespace kestrilo
