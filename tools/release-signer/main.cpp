// kestrilo-release-signer: packs an app bundle into a release archive and
// writes the update manifest for it, signed with the releaser's P-256 key.
//
//   kestrilo-release-signer --key KEY.pem --app build/Kestrilo.app --out DIR
//                           [--url ADDRESS] [--published TEXT] [--notes TEXT]
//
// DIR receives "Kestrilo-<version>-mac.zip" and "manifest.json". The address
// in the manifest is "/downloads/" and the archive's name unless --url names
// one (absolute, or relative to the account service). The version comes from
// the bundle's Info.plist. The key file is read and never copied; the public
// key that verifies the manifest is printed, as Base64 DER
// SubjectPublicKeyInfo (the value of the build setting
// KESTRILO_UPDATE_PUBLIC_KEY).

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/Writer.h"
#include "core/shell/OptionParser.h"
#include "core/store/FileSystem.h"
#include "core/update/Base64.h"
#include "core/update/StagedApp.h"
#include "core/update/UpdateManifest.h"
#include "platform/posix/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrilo;

// Built on the first call and shared by main and fail, so usage and failure messages come from the
// same parser.
const OptionParser& parser() {
    static const OptionParser parser(
        "kestrilo-release-signer", {"--key KEY.pem --app APP --out DIR [--url ADDRESS] [--published TEXT] [--notes TEXT]"},
        {{"key", "KEY.pem", "the releaser's P-256 private key (read, never copied)"},
         {"app", "APP", "the bundle to pack, a folder named Kestrilo.app"},
         {"out", "DIR", "where the archive and manifest.json go"},
         {"url", "ADDRESS", "the archive's address in the manifest (default /downloads/ and its name)"},
         {"published", "TEXT", "the manifest's publication date"},
         {"notes", "TEXT", "the manifest's release notes"}},
        "Packs APP into DIR/Kestrilo-<version>-mac.zip and writes DIR/manifest.json, signed; prints both\n"
        "paths and the public key (Base64 DER, the build setting KESTRILO_UPDATE_PUBLIC_KEY).");
    return parser;
}

int fail(const std::string& message) { return parser().failure(message); }

// A deleter type, not a function pointer, lets an empty Key be made with {}, which readKey returns
// on failure.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Gives an empty Key for a file that cannot be opened, is not a PEM private key, or holds a key of
// another kind or curve. sign depends on this check, since its 32-byte halves fit P-256 only.
Key readKey(const fs::path& file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), BIO_free);
    if (!in) return {};
    // With no callback given, OpenSSL asks for the passphrase on the terminal if the key is
    // encrypted.
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return {};
    char group[64] = {};
    std::size_t length = 0;
    // OpenSSL's name for P-256 is "prime256v1"; a P-384 key reports "secp384r1" and is turned
    // away.
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) != 1 ||
        std::string_view(group, length) != "prime256v1")
        return {};
    return key;
}

// Starting from a null pointer makes i2d_PUBKEY allocate the buffer itself, so it is copied into a
// string and then released with OPENSSL_free.
std::optional<std::string> publicKeyText(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) return std::nullopt;
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return Base64::encode(bytes);
}

// Base64 of r then s, 32 bytes each, over `message` with SHA-256.
std::optional<std::string> sign(EVP_PKEY* key, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // With no output buffer, EVP_DigestSign only reports the largest size the signature may have;
    // nothing is signed yet.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return std::nullopt;
    std::vector<unsigned char> der(length);
    // This call signs and sets length to the bytes really used, which may be fewer than der holds,
    // so the decoding below goes by length and not by der.size().
    if (EVP_DigestSign(context.get(), der.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return std::nullopt;
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets one of its own.
    const unsigned char* at = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length)),
                                                                   ECDSA_SIG_free);
    if (!signature) return std::nullopt;
    unsigned char raw[64];
    // DER stores r and s as integers of varying length. BN_bn2binpad pads each on the left to
    // exactly 32 bytes, so a 31-byte r gets one zero in front and s still starts at byte 32. Both
    // numbers remain owned by signature.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw + 32, 32) != 32)
        return std::nullopt;
    return Base64::encode(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

// Lower-case hexadecimal, high half of each byte first: 0xaf gives 10 and 15, hence "af". The 32
// bytes of the digest become 64 characters.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

}  // namespace

// The order matters: the inputs are checked before anything is written, the archive comes before
// the manifest that holds its hash and size, and manifest.json is replaced last, once the
// signature has verified.
int main(int argc, char** argv) {
    const auto parsed = parser().parse(argc, argv);
    if (!parsed) return parsed.error();
    if (!parsed->operands.empty()) return parser().usageError("unexpected argument " + parsed->operands.front());
    for (const char* required : {"key", "app", "out"})
        if (!parsed->has(required)) return parser().usageError(std::string("--") + required + " is missing");
    // A copy, because operator[] needs a map that can change. It would also add an empty entry for
    // a missing name, so the optional ones are tested with contains first.
    auto options = parsed->options;

    // An absolute path has a parent folder even when only "Kestrilo.app" was typed, and zip is
    // started in that parent.
    const fs::path app = fs::absolute(options["app"]).lexically_normal();
    // Made absolute because zip runs in another folder and would resolve a relative DIR from
    // there.
    const fs::path out = fs::absolute(options["out"]);
    if (app.filename() != "Kestrilo.app") return fail("the app must be a folder named Kestrilo.app");
    const Key key = readKey(options["key"]);
    if (!key) return fail("cannot read a P-256 private key from " + options["key"]);
    const auto version = StagedApp::shortVersion(app);
    if (!version) return fail("no CFBundleShortVersionString in " + (app / "Contents/Info.plist").string());
    // What the app would refuse after unpacking is refused before packing.
    if (const auto problem = StagedApp::treeProblem(app.parent_path() / "Kestrilo.app", app)) return fail(*problem);

    UpdateManifest manifest;
    manifest.platform = std::string(UpdateManifest::platformName);
    manifest.version = *version;
    manifest.file = "Kestrilo-" + *version + "-mac.zip";
    // Version 1.2.0 gives the file "Kestrilo-1.2.0-mac.zip" and, without --url, the address
    // "/downloads/Kestrilo-1.2.0-mac.zip".
    manifest.url = options.contains("url") ? options["url"] : "/downloads/" + manifest.file;
    if (options.contains("published")) manifest.published = options["published"];
    if (options.contains("notes")) manifest.notes = options["notes"];

    if (auto made = FileSystem::createDirectories(out); !made) return fail(made.error().message);
    const fs::path archive = out / manifest.file;
    std::error_code ignored;
    // zip updates an archive that already exists, so files since dropped from the app would stay
    // in it. There is usually nothing to remove, hence the ignored error.
    fs::remove(archive, ignored);
    // -y keeps links as links, -X leaves out extra attributes of this machine.
    auto zipped = platform::Process::launch("/usr/bin/zip", {"-q", "-r", "-y", "-X", archive.string(), "Kestrilo.app"},
                                            app.parent_path().string());
    if (!zipped) return fail(zipped.error().message);
    // Launching can succeed and zip still fail, so the exit status is checked separately; no
    // status counts as failure too.
    const auto status = zipped->wait();
    if (!status || *status != 0) return fail("zip failed");

    const auto bytes = FileSystem::readFile(archive);
    if (!bytes) return fail(bytes.error().message);
    // Hash and size are taken from the same bytes in memory, so they describe one and the same
    // archive.
    manifest.sha256 = sha256(*bytes);
    manifest.size = static_cast<std::int64_t>(bytes->size());
    // Signed only now, as signedText works from the manifest as it stands, and the hash and size
    // had to be filled in first.
    const auto signature = sign(key.get(), manifest.signedText());
    const auto publicKey = publicKeyText(key.get());
    if (!signature || !publicKey) return fail("cannot sign");
    manifest.signature = *signature;
    // Checks the signature with the very key text printed below, so a mismatch in key or encoding
    // stops the run before a manifest is written.
    if (!manifest.verifySignature(*publicKey)) return fail("the signature does not verify");

    json::Object object;
    object.set("platform", manifest.platform);
    object.set("version", manifest.version);
    object.set("file", manifest.file);
    object.set("sha256", manifest.sha256);
    object.set("size", manifest.size);
    // An option that was not given leaves its member out altogether instead of writing an empty
    // text.
    if (manifest.published) object.set("published", *manifest.published);
    if (manifest.notes) object.set("notes", *manifest.notes);
    object.set("signature", manifest.signature);
    object.set("url", manifest.url);
    const auto text = json::write(object);
    if (!text) return fail("cannot write the manifest");
    // The atomic write means a reader of DIR sees either the old manifest or the whole new one;
    // 0644 lets other users read it.
    if (auto written = FileSystem::writeAtomically(out / "manifest.json", *text + "\n", 0644); !written)
        return fail(written.error().message);
    // One item per line, and only after everything has succeeded: archive, manifest, public key.
    std::printf("%s\n%s\n%s\n", archive.c_str(), (out / "manifest.json").c_str(), publicKey->c_str());
    return 0;
}
