/*
 * Checks an ECDSA signature with OpenSSL. Key and signature arrive as Base64 and are decoded, then
 * the key is parsed and held to its curve, and the raw signature is re-encoded as DER, before the
 * message is hashed and verified in one call. A failure at any stage ends in false, and OpenSSL
 * objects are held by owning pointers so that early returns release them.
 */
#include "core/update/P256Signature.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "core/update/Base64.h"

namespace kestrilo::P256Signature {
namespace {

// The free function is a template argument, so the owning pointers need not store it.
template <class T, void (*Free)(T*)>
struct Freeing {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freeing<EVP_PKEY, EVP_PKEY_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freeing<ECDSA_SIG, ECDSA_SIG_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freeing<EVP_MD_CTX, EVP_MD_CTX_free>>;

// A P-256 public key from its DER SubjectPublicKeyInfo; every byte must
// belong to it.
Key p256Key(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = bytes;
    Key key(d2i_PUBKEY(nullptr, &end, static_cast<long>(der.size())));
    // d2i_PUBKEY moves `end` past what it parsed; a mismatch means that bytes follow the key.
    if (!key || end != bytes + der.size()) return {};
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return {};
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) != 1) return {};
    // "prime256v1" is OpenSSL's name for P-256. The base type alone would let in EC keys on other
    // curves.
    if (std::string_view(group, length) != "prime256v1") return {};
    return key;
}

// The raw r‖s form rebuilt as the DER that OpenSSL verifies.
std::optional<std::string> derSignature(const std::string& raw) {
    if (raw.size() != 64) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    Signature signature(ECDSA_SIG_new());
    // On success ECDSA_SIG_set0 takes over r and s, and `signature` frees them. On failure they
    // still belong to this function, and BN_free accepts null.
    if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why OPENSSL_free
    // must release it after the copy.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    if (length <= 0) return std::nullopt;
    std::string result(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return result;
}

}  // namespace

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    const auto keyBytes = Base64::decode(publicKey);
    if (!keyBytes) return false;
    const Key key = p256Key(*keyBytes);
    if (!key) return false;
    const auto raw = Base64::decode(signature);
    if (!raw) return false;
    const auto der = derSignature(*raw);
    if (!der) return false;
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // Compared with 1 because OpenSSL also returns negative values for errors, which would count
    // as true in a plain test.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace kestrilo::P256Signature
