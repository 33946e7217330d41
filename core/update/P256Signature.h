#pragma once
// ECDSA on P-256 with SHA-256, in the forms the update manifest carries: the
// key as Base64 of its DER SubjectPublicKeyInfo, the signature as Base64 of
// the raw 64 bytes r then s (32 each, big-endian).

#include <string_view>

namespace kestrilo::P256Signature {

// True when `signature` is valid for `message` under `publicKey`; false when
// either text is not strict Base64, the key is not a P-256 key, the signature
// is not exactly 64 bytes, or the check fails.
[[nodiscard]] bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace kestrilo::P256Signature
