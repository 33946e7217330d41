#pragma once
// The update manifest that the account service publishes, how its HTTP answer
// is read, and the checks it must pass before anything is downloaded, the
// last of them a P-256 ECDSA signature over the fields that matter.
//
// Addresses are read by one parser (libcurl's URL API) everywhere: the origin
// check here and the download that fetches the same address cannot disagree
// about what an address means.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/Value.h"
#include "core/update/UpdateError.h"

namespace kestrilo {

struct UpdateManifest {
    std::string platform;
    std::string version;
    std::string file;
    std::string sha256;
    std::int64_t size = 0;
    std::optional<std::string> published;  // informational, never signed or checked
    std::optional<std::string> notes;      // informational, never signed or checked
    std::string signature;                 // Base64 of r then s, 32 bytes each
    std::string url;                       // absolute, or relative to the service's base

    bool operator==(const UpdateManifest&) const = default;

    // The only platform accepted.
    static constexpr std::string_view platformName = "mac";

    // The built-in verification key: Base64 of the DER SubjectPublicKeyInfo of
    // a P-256 key, a setting of the build (KESTRILO_UPDATE_PUBLIC_KEY).
    [[nodiscard]] static std::string_view publicKey();

    // A required member missing, null or of another type makes the manifest
    // undecodable; `published` and `notes` of another type read as absent.
    [[nodiscard]] static std::optional<UpdateManifest> decode(const json::Value& value);

    // The manifest answer: 200 with a manifest; 404 with {"error":"no_release"}
    // means there is no release (nothing, and no error); anything else fails
    // with `http` (or `badResponse` for a 200 that does not decode).
    [[nodiscard]] static std::expected<std::optional<UpdateManifest>, UpdateError> from(int status,
                                                                                       std::string_view body);

    // Every check in order; the first that fails gives `rejected` with a text
    // naming it. Success gives the archive's absolute address.
    [[nodiscard]] std::expected<std::string, UpdateError> validate(std::string_view base,
                                                                   std::string_view publicKey) const;

    // "kestrilo-update", platform, version, file, sha256 and size, one per
    // line, no line feed after the last.
    [[nodiscard]] std::string signedText() const;

    // True when `signature` is a valid P-256 ECDSA (SHA-256) signature of
    // signedText() under the key; false on any failure.
    [[nodiscard]] bool verifySignature(std::string_view publicKey) const;

    // Scheme and host (both lower-cased) and port (443 for https, 80 for http
    // when none is named) are equal; an address without scheme or host has no
    // origin and shares it with nothing.
    [[nodiscard]] static bool sameOrigin(std::string_view a, std::string_view b);

    // `reference` resolved against the absolute address `base` (an absolute
    // reference stays as it is), in its absolute text form; nothing when
    // either does not parse.
    [[nodiscard]] static std::optional<std::string> resolve(std::string_view base, std::string_view reference);
};

}  // namespace kestrilo
