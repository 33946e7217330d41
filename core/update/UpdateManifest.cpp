/*
 * Turns the server's answer into a checked update offer. The status and body become a manifest,
 * "no release" or an error; validation then holds the fields against each other, resolves the
 * download address against the base, verifies the signature over a fixed text built from the
 * fields, and hands back the absolute address. Decoding checks only presence and type, so a
 * decoded manifest is not to be acted on until validation has succeeded. Address work goes through
 * libcurl's URL parser, wrapped in small helpers that return nothing on failure.
 */
#include "core/update/UpdateManifest.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "core/json/Parser.h"
#include "core/text/Text.h"
#include "core/update/P256Signature.h"

#ifndef KESTRILO_UPDATE_PUBLIC_KEY
#error "KESTRILO_UPDATE_PUBLIC_KEY names the update verification key"
#endif

namespace kestrilo {
namespace {

// A null result makes decode refuse a required field and leave an optional one unset.
const std::string* member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value ? value->asString() : nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "Kestrilo-" three dot-separated runs of ASCII digits "-mac.zip", nothing
// before or after (a trailing line feed included).
bool isArchiveName(std::string_view name) {
    constexpr std::string_view prefix = "Kestrilo-";
    constexpr std::string_view suffix = "-mac.zip";
    // The length test is needed because prefix and suffix can share a hyphen: "Kestrilo-mac.zip"
    // has 16 characters and matches both, though together they take 17, and the subtraction below
    // would wrap around.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    std::string_view version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    for (int run = 0; run < 3; ++run) {
        std::size_t digits = 0;
        while (digits < version.size() && isDigit(version[digits])) ++digits;
        if (digits == 0) return false;
        version.remove_prefix(digits);
        if (run < 2) {
            if (version.empty() || version.front() != '.') return false;
            version.remove_prefix(1);
        }
    }
    return version.empty();
}

// 64 hex digits are the 32 bytes of a SHA-256; both letter cases pass.
bool isDigest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (const char c : digest)
        if (!isHexDigit(c)) return false;
    return true;
}

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// An absolute address parsed by libcurl; nothing when it is not one.
Url parse(std::string_view address) {
    Url url(curl_url());
    if (!url) return {};
    const std::string owned(address);
    // c_str() would end at an embedded null byte, so libcurl would parse a shorter address than
    // the one given.
    if (owned.find('\0') != std::string::npos) return {};
    // The flag admits schemes that libcurl itself cannot fetch; which scheme is acceptable is
    // settled by comparing origins, not here.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    return url;
}

// Copies the piece and gives libcurl's buffer back with curl_free. A piece the address does not
// have, such as a port, comes back as nothing.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

// What two addresses must share to count as the same server; path, query and user name play no
// part.
struct Origin {
    std::string scheme;
    std::string host;
    long port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view address) {
    const Url url = parse(address);
    if (!url) return std::nullopt;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || scheme->empty() || !host || host->empty()) return std::nullopt;
    // Scheme and host are lowercased because their letter case carries no meaning. The port stays
    // -1 when none is written and the scheme has no default here.
    Origin origin{text::lowercased(*scheme), text::lowercased(*host), -1};
    if (const auto port = part(url.get(), CURLUPART_PORT)) {
        // libcurl has checked that it is a number from 0 to 65535.
        std::from_chars(port->data(), port->data() + port->size(), origin.port);
    } else if (origin.scheme == "https") {
        // Filling in the default makes an https address without a port equal to the same one with
        // ":443".
        origin.port = 443;
    } else if (origin.scheme == "http") {
        origin.port = 80;
    }
    return origin;
}

}  // namespace

// Fixed when the program is built; the #error above stops a build that does not define it.
std::string_view UpdateManifest::publicKey() { return KESTRILO_UPDATE_PUBLIC_KEY; }

std::optional<UpdateManifest> UpdateManifest::decode(const json::Value& value) {
    const json::Object* object = value.asObject();
    if (!object) return std::nullopt;
    const auto* platform = member(*object, "platform");
    const auto* version = member(*object, "version");
    const auto* file = member(*object, "file");
    const auto* sha256 = member(*object, "sha256");
    const json::Value* size = object->find("size");
    const auto* signature = member(*object, "signature");
    const auto* url = member(*object, "url");
    if (!platform || !version || !file || !sha256 || !size || !signature || !url) return std::nullopt;
    const auto bytes = size->asInt64();
    if (!bytes) return std::nullopt;
    // Filled by position, so the order must match the field order of the struct; the two empty
    // slots are `published` and `notes`.
    UpdateManifest manifest{*platform, *version, *file, *sha256, *bytes, std::nullopt, std::nullopt, *signature, *url};
    // The optional fields stay empty when absent or not text, and do not spoil the manifest.
    if (const auto* published = member(*object, "published")) manifest.published = *published;
    if (const auto* notes = member(*object, "notes")) manifest.notes = *notes;
    return manifest;
}

// Three outcomes: a manifest, an empty optional for "no release", or an error. Callers must test
// the expected first and then the optional inside it.
std::expected<std::optional<UpdateManifest>, UpdateError> UpdateManifest::from(int status, std::string_view body) {
    if (status == 200) {
        const auto tree = json::parse(body);
        if (!tree) return std::unexpected(UpdateError::badResponse());
        auto manifest = decode(*tree);
        if (!manifest) return std::unexpected(UpdateError::badResponse());
        return std::optional<UpdateManifest>(std::move(*manifest));
    }
    // A 404 counts as "no release" only if the body is JSON whose "error" is "no_release"; any
    // other 404 falls through and becomes an HTTP error.
    if (status == 404) {
        const auto tree = json::parse(body);
        const json::Value* error = tree ? tree->find("error") : nullptr;
        const std::string* word = error ? error->asString() : nullptr;
        if (word && *word == "no_release") return std::optional<UpdateManifest>();
    }
    return std::unexpected(UpdateError::http(status));
}

// The signer must produce exactly these bytes: a header line, four fields each ending in a line
// feed, then the size in decimal with none after it. Changing order, spelling or line ends
// invalidates existing signatures. The address is not part of the text; validate ties it to the
// base's origin instead.
std::string UpdateManifest::signedText() const {
    std::string text = "kestrilo-update\n";
    text.append(platform).append("\n");
    text.append(version).append("\n");
    text.append(file).append("\n");
    text.append(sha256).append("\n");
    text.append(std::to_string(size));
    return text;
}

bool UpdateManifest::verifySignature(std::string_view publicKey) const {
    return P256Signature::verify(publicKey, signedText(), signature);
}

bool UpdateManifest::sameOrigin(std::string_view a, std::string_view b) {
    const auto first = originOf(a);
    const auto second = originOf(b);
    // Two addresses that both fail to parse are not the same origin; the answer is then false.
    return first && second && *first == *second;
}

std::optional<std::string> UpdateManifest::resolve(std::string_view base, std::string_view reference) {
    const Url url = parse(base);
    if (!url) return std::nullopt;
    const std::string owned(reference);
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    // The handle already holds the base, so libcurl resolves a relative reference against it: "c"
    // on a base with path /a/b gives /a/c. An absolute reference replaces the base, which is why
    // validate compares origins afterwards.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return part(url.get(), CURLUPART_URL);
}

std::expected<std::string, UpdateError> UpdateManifest::validate(std::string_view base,
                                                                 std::string_view publicKey) const {
    if (platform != platformName) return std::unexpected(UpdateError::rejected("platform " + platform));
    // Tying the name to the version also forces the version into three runs of digits, so neither
    // can bring a line feed into the signed text and shift its lines.
    if (!isArchiveName(file) || file != "Kestrilo-" + version + "-mac.zip")
        return std::unexpected(UpdateError::rejected("file " + file + " for version " + version));
    if (!isDigest(sha256)) return std::unexpected(UpdateError::rejected("sha256"));
    if (size < 1) return std::unexpected(UpdateError::rejected("size " + std::to_string(size)));
    const auto address = resolve(base, url);
    // The test for a missing address comes first, so that *address is read only when there is one.
    if (!address || !sameOrigin(*address, base)) {
        const Url parsedBase = parse(base);
        // Only for the message: shows the base as libcurl writes it, or as given when it does not
        // parse.
        const auto absoluteBase = parsedBase ? part(parsedBase.get(), CURLUPART_URL) : std::nullopt;
        return std::unexpected(
            UpdateError::rejected("url " + url + " is not on " + absoluteBase.value_or(std::string(base))));
    }
    if (!verifySignature(publicKey)) return std::unexpected(UpdateError::rejected("signature"));
    // Reached only when all the checks above have passed, so holding this address means that the
    // manifest was accepted.
    return *address;
}

}  // namespace kestrilo
