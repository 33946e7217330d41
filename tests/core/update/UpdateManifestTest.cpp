/*
 * Follows an update manifest from the server's answer to the archive address that may be
 * downloaded: reading status and body, building the signed text, checking the fields and the
 * signature, and resolving the url against the base. Most validation tests start from one good
 * manifest and change a field. Whether the manifest is signed again after the change decides what
 * is tested: signed again, the field's own check must refuse it; left alone, the signature must.
 * One key pair is shared by the tests, and some of them run the openssl program.
 */
#include "core/update/UpdateManifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/update/Base64.h"
#include "core/update/P256Signature.h"
#include "tests/support/OpensslSigner.h"

namespace kestrilo {
namespace {

using testing::OpensslSigner;

// Relative urls are resolved against this address, and the refusal texts for a foreign url quote
// it whole, with its final slash.
constexpr const char* base = "https://account.example.com/";

// A manifest that passes every check once it is signed. The values match the fields by position,
// so a reordered struct would shift these strings without a compile error. The signature stays
// empty until signedBy fills it.
UpdateManifest unsigned_() {
    return UpdateManifest{"mac", "1.4.2", "Kestrilo-1.4.2-mac.zip",
                          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 123456,
                          "2026-12-01", "Faster.", "", "/downloads/Kestrilo-1.4.2-mac.zip"};
}

// Works on its own copy, so the caller's manifest keeps its old signature. The signed text does
// not contain the signature, so a manifest that already has one can be signed again.
UpdateManifest signedBy(const OpensslSigner& signer, UpdateManifest manifest) {
    manifest.signature = signer.sign(manifest.signedText());
    return manifest;
}

// The error of a check, or nothing when it passed.
std::optional<UpdateError> rejection(const std::expected<std::string, UpdateError>& result) {
    // A passed check becomes an empty optional, which compares unequal to any UpdateError. The
    // test then fails cleanly instead of reading the error of a successful result, which is
    // undefined.
    if (result) return std::nullopt;
    return result.error();
}

const OpensslSigner& signer() {
    // Built on the first call and kept for the whole run. Signing and publicKey() must come from
    // the same object, since another signer has another key and its manifests would be refused.
    static const OpensslSigner shared;
    return shared;
}

// The answer has two layers: an error, or a success that may still hold no manifest. A server
// without a release belongs to the second kind.
TEST(UpdateManifestAnswer, ReadsTheStatusAndBody) {
    const std::string manifest =
        R"({"platform":"mac","version":"1.4.2","file":"Kestrilo-1.4.2-mac.zip","sha256":"ab","size":5,)"
        R"("signature":"c2ln","url":"/x.zip"})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> error;  // code word; nothing when it succeeds
        bool hasManifest;
    };
    // Only status 200 has its body read as a manifest, and only a 404 whose JSON object says
    // no_release means that there is none. The same word under 500 stays http_500, and a complete
    // manifest under 204 is still http_204.
    const Case cases[] = {
        {"a manifest", 200, manifest, std::nullopt, true},
        {"no release", 404, R"({"error":"no_release"})", std::nullopt, false},
        {"another 404 word", 404, R"({"error":"missing"})", "http_404", false},
        {"a 404 that is not JSON", 404, "Not Found", "http_404", false},
        {"a 404 array", 404, R"(["no_release"])", "http_404", false},
        {"a 404 word that is not text", 404, R"({"error":1})", "http_404", false},
        {"another 2xx", 204, manifest, "http_204", false},
        {"a server error", 500, R"({"error":"no_release"})", "http_500", false},
        {"a body that is not JSON", 200, "{", "bad_response", false},
        {"no url", 200, R"({"platform":"mac","version":"1","file":"f","sha256":"a","size":1,"signature":"s"})",
         "bad_response", false},
        {"size as text", 200,
         R"({"platform":"mac","version":"1","file":"f","sha256":"a","size":"1","signature":"s","url":"u"})",
         "bad_response", false},
        {"a null platform", 200,
         R"({"platform":null,"version":"1","file":"f","sha256":"a","size":1,"signature":"s","url":"u"})",
         "bad_response", false},
        {"an array", 200, "[]", "bad_response", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = UpdateManifest::from(c.status, c.body);
        if (c.error) {
            // Must be an ASSERT, because the next line reads error(), which is undefined on a
            // success. A failure here therefore ends the loop, and the later cases do not run.
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().code(), *c.error);
        } else {
            ASSERT_TRUE(answer.has_value());
            // The arrow reaches the inner optional, whereas the line above asks about the outer
            // result.
            EXPECT_EQ(answer->has_value(), c.hasManifest);
        }
    }
}

// published and notes take no part in any decision here, so a null or a number in them must not
// cost the user the update. The required fields are stricter: size as text gives bad_response in
// the test above. Unknown keys are ignored.
TEST(UpdateManifestAnswer, InformationalFieldsOfAnotherTypeReadAsAbsent) {
    const auto answer = UpdateManifest::from(
        200, R"({"platform":"mac","version":"1.4.2","file":"Kestrilo-1.4.2-mac.zip","sha256":"ab","size":5,)"
             R"("published":null,"notes":7,"signature":"c2ln","url":"/x.zip","extra":true})");
    // Both layers are checked before the double dereference below.
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    const UpdateManifest& manifest = **answer;
    EXPECT_EQ(manifest.size, 5);
    EXPECT_EQ(manifest.notes, std::nullopt);
    EXPECT_EQ(manifest.published, std::nullopt);
    EXPECT_EQ(manifest.url, "/x.zip");
}

// These bytes are what the signature is made over, so order, separators and the lack of a final
// line feed are a contract with whoever signs. Any change here makes existing signatures fail.
TEST(UpdateManifestSignedText, IsTheSixLinesWithoutAFinalLineFeed) {
    EXPECT_EQ(unsigned_().signedText(),
              "kestrilo-update\nmac\n1.4.2\nKestrilo-1.4.2-mac.zip\n"
              "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n123456");
}

TEST(UpdateManifestValidate, AGoodManifestGivesTheAbsoluteArchiveAddress) {
    const auto manifest = signedBy(signer(), unsigned_());
    const auto address = manifest.validate(base, signer().publicKey());
    ASSERT_TRUE(address.has_value()) << address.error().text();
    EXPECT_EQ(*address, "https://account.example.com/downloads/Kestrilo-1.4.2-mac.zip");
}

// The expected texts are compared in full, so they fix the wording as well as the decision.
TEST(UpdateManifestValidate, EachCheckRefusesWithItsText) {
    struct Case {
        const char* name;
        std::function<void(UpdateManifest&)> change;
        std::string text;  // empty: accepted
    };
    // Where the version changes, the file name changes with it, so that the pair agrees and the
    // form of the version is what gets refused. The last case has three faults and expects only
    // the platform text, which fixes that check ahead of those for digest and size.
    const Case cases[] = {
        {"platform Mac", [](auto& m) { m.platform = "Mac"; }, "platform Mac"},
        {"platform empty", [](auto& m) { m.platform = ""; }, "platform "},
        {"two-number version", [](auto& m) { m.version = "1.4"; m.file = "Kestrilo-1.4-mac.zip"; },
         "file Kestrilo-1.4-mac.zip for version 1.4"},
        {"file of another version", [](auto& m) { m.file = "Kestrilo-1.4.3-mac.zip"; },
         "file Kestrilo-1.4.3-mac.zip for version 1.4.2"},
        {"file of a version with a line feed after it", [](auto& m) { m.file = "Kestrilo-1.4.2-mac.zip\n"; },
         "file Kestrilo-1.4.2-mac.zip\n for version 1.4.2"},
        {"non-ASCII digits", [](auto& m) { m.version = "1.\u0664.2"; m.file = "Kestrilo-1.\u0664.2-mac.zip"; },
         "file Kestrilo-1.\u0664.2-mac.zip for version 1.\u0664.2"},
        {"lower-case name", [](auto& m) { m.file = "kestrilo-1.4.2-mac.zip"; },
         "file kestrilo-1.4.2-mac.zip for version 1.4.2"},
        {"digest of 63", [](auto& m) { m.sha256.pop_back(); }, "sha256"},
        {"digest of 65", [](auto& m) { m.sha256 += "a"; }, "sha256"},
        {"digest with g", [](auto& m) { m.sha256[0] = 'g'; }, "sha256"},
        {"digest in upper case", [](auto& m) { m.sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"; },
         ""},
        {"size 0", [](auto& m) { m.size = 0; }, "size 0"},
        {"size -5", [](auto& m) { m.size = -5; }, "size -5"},
        {"http on an https base", [](auto& m) { m.url = "http://account.example.com/x.zip"; },
         "url http://account.example.com/x.zip is not on https://account.example.com/"},
        {"another host", [](auto& m) { m.url = "https://evil.example.com/x.zip"; },
         "url https://evil.example.com/x.zip is not on https://account.example.com/"},
        {"another port", [](auto& m) { m.url = "https://account.example.com:8443/x.zip"; },
         "url https://account.example.com:8443/x.zip is not on https://account.example.com/"},
        {"the default port named", [](auto& m) { m.url = "https://ACCOUNT.example.com:443/x.zip"; }, ""},
        {"a url that does not parse", [](auto& m) { m.url = "http://[::1"; },
         "url http://[::1 is not on https://account.example.com/"},
        {"a protocol-relative url elsewhere", [](auto& m) { m.url = "//evil.example.com/x.zip"; },
         "url //evil.example.com/x.zip is not on https://account.example.com/"},
        {"a wrong platform hides later faults", [](auto& m) { m.platform = "win"; m.sha256 = "x"; m.size = 0; },
         "platform win"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateManifest manifest = unsigned_();
        c.change(manifest);
        // Signed after the change, so the signature fits the altered fields and cannot be the
        // reason for a refusal.
        manifest = signedBy(signer(), manifest);
        const auto address = manifest.validate(base, signer().publicKey());
        if (c.text.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // read from a success.
            EXPECT_TRUE(address.has_value()) << address.error().text();
        } else {
            ASSERT_FALSE(address.has_value());
            EXPECT_EQ(address.error(), UpdateError::rejected(c.text));
        }
    }
}

// Every changed manifest would still pass the field checks: version and file move together, the
// digest stays 64 hex digits, and the new url keeps the origin of the base. What is left to refuse
// it is the signature, made before the change.
TEST(UpdateManifestValidate, TheSignatureCoversTheSignedFieldsOnly) {
    const auto good = signedBy(signer(), unsigned_());
    struct Case {
        const char* name;
        std::function<void(UpdateManifest&)> change;
        bool valid;
    };
    // The digest case shows that the text is signed, not its value: F for f names the same digest,
    // and upper case is accepted when signed that way, yet here it breaks the signature. A
    // signature of 64 bytes is 88 Base64 characters, so the line break at 44 falls in the middle.
    const Case cases[] = {
        {"version", [](auto& m) { m.version = "1.4.3"; m.file = "Kestrilo-1.4.3-mac.zip"; }, false},
        {"digest", [](auto& m) { m.sha256[63] = '9'; }, false},
        {"digest case", [](auto& m) { m.sha256[1] = 'F'; }, false},
        {"size", [](auto& m) { m.size += 1; }, false},
        {"signature of 63 bytes", [](auto& m) { m.signature = Base64::encode(std::string(63, 'x')); }, false},
        {"signature of 65 bytes",
         [](auto& m) { m.signature = Base64::encode(*Base64::decode(m.signature) + "x"); }, false},
        {"signature with a line break", [](auto& m) { m.signature.insert(44, "\n"); }, false},
        {"notes", [](auto& m) { m.notes = "Other notes."; }, true},
        {"published", [](auto& m) { m.published = std::nullopt; }, true},
        {"url", [](auto& m) { m.url = "/mirror/Kestrilo-1.4.2-mac.zip"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateManifest manifest = good;
        // Not signed again, unlike in the test above: the old signature has to meet the new
        // fields.
        c.change(manifest);
        const auto address = manifest.validate(base, signer().publicKey());
        if (c.valid)
            EXPECT_TRUE(address.has_value());
        else
            EXPECT_EQ(rejection(address), UpdateError::rejected("signature"));
    }
}

TEST(UpdateManifestValidate, AnyOtherKeyRejectsEveryManifest) {
    const auto manifest = signedBy(signer(), unsigned_());
    const OpensslSigner other;
    // A P-384 key from the same tool, in the same form.
    testing::TemporaryFolder folder;
    const auto made = testing::runChild(
        "/usr/bin/openssl",
        {"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", (folder / "p384.pem").string()}, {});
    // Without the key file the next command has nothing to read, and its empty output would be
    // refused for the wrong reason.
    ASSERT_EQ(made.exitCode, 0);
    const auto p384 = testing::runChild(
        "/usr/bin/openssl", {"ec", "-in", (folder / "p384.pem").string(), "-pubout", "-outform", "DER"}, {});
    // Each entry fails at a different stage. A P-256 key in this form has 91 bytes, or 124
    // characters with padding; its first 120 characters are still well-formed Base64 but give only
    // 90 bytes, so the key itself has to be refused.
    const std::string keys[] = {
        other.publicKey(),                        // another P-256 key
        Base64::encode(p384.output),              // not P-256
        signer().publicKey() + "\n",              // not strict Base64
        signer().publicKey().substr(0, 120),      // cut short
        "",
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // An unusable key is reported just like a wrong signature; there is no separate error for
        // it.
        EXPECT_EQ(rejection(manifest.validate(base, key)), UpdateError::rejected("signature"));
    }
}

TEST(UpdateManifestValidate, TheBuiltInKeyIsAP256Key) {
    // No manifest signed by a test key passes with it, and its form is the one
    // that the build setting promises.
    EXPECT_EQ(UpdateManifest::publicKey().size(), 124u);
    const auto der = Base64::decode(UpdateManifest::publicKey());
    ASSERT_TRUE(der.has_value());
    // Calls the signature check directly, so no field check can be what makes this false.
    EXPECT_FALSE(signedBy(signer(), unsigned_()).verifySignature(UpdateManifest::publicKey()));
}

// RFC 6979, A.2.5: P-256 with SHA-256, the messages "sample" and "test".
TEST(P256SignatureTest, AcceptsTheDeterministicSignatureVectors) {
    // Turns each pair of hex digits into one byte. It expects an even number of digits, since a
    // single last digit would become a byte of its own.
    auto bytes = [](std::string_view hex) {
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        return out;
    };
    const std::string key = Base64::encode(
        bytes("3059301306072a8648ce3d020106082a8648ce3d03010703420004"
              "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
              "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));
    const std::string sample = Base64::encode(
        bytes("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
              "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"));
    const std::string test = Base64::encode(
        bytes("F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
              "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"));
    EXPECT_TRUE(P256Signature::verify(key, "sample", sample));
    EXPECT_TRUE(P256Signature::verify(key, "test", test));
    EXPECT_FALSE(P256Signature::verify(key, "test", sample));
    EXPECT_FALSE(P256Signature::verify(key, "sample\n", sample));
    // r and s swapped.
    const std::string raw = *Base64::decode(sample);
    // The signature is the bare 64 bytes, r in the first 32 and s in the rest, with no DER
    // wrapping, so cutting at 32 exchanges them.
    EXPECT_FALSE(P256Signature::verify(key, "sample", Base64::encode(raw.substr(32) + raw.substr(0, 32))));
    // A zero signature is never valid.
    EXPECT_FALSE(P256Signature::verify(key, "sample", Base64::encode(std::string(64, '\0'))));
}

TEST(UpdateManifestOrigin, ComparesSchemeHostAndPort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // A missing port counts as 443 for https and 80 for http, but no default is known for ftp, so
    // ftp with and without :21 differ. User names, paths, queries and fragments are ignored. An
    // address without scheme and host has no origin and does not even match itself.
    const Case cases[] = {
        {"https://a.example/x", "https://a.example/y?q#f", true},
        {"https://a.example:443/", "https://a.example/", true},
        {"HTTPS://A.Example/", "https://a.example/", true},
        {"http://a.example:80/", "http://a.example/", true},
        {"https://user:pw@a.example/", "https://a.example/", true},
        {"http://a.example/", "https://a.example/", false},
        {"http://a.example:443/", "https://a.example/", false},
        {"https://a.example:8443/", "https://a.example/", false},
        {"https://b.example/", "https://a.example/", false},
        {"https://a.example.evil/", "https://a.example/", false},
        {"http://127.0.0.1:5000/", "http://127.0.0.1:5001/", false},
        {"/relative", "/relative", false},
        {"", "", false},
        {"ftp://a.example/", "ftp://a.example/", true},
        {"ftp://a.example/", "ftp://a.example:21/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(UpdateManifest::sameOrigin(c.a, c.b), c.same);
        // Asked both ways round, since the answer must not depend on which address comes first.
        EXPECT_EQ(UpdateManifest::sameOrigin(c.b, c.a), c.same);
    }
}

TEST(UpdateManifestOrigin, ResolvesAgainstTheBase) {
    EXPECT_EQ(UpdateManifest::resolve("http://127.0.0.1:4000/api/", "../d/a.zip"), "http://127.0.0.1:4000/d/a.zip");
    EXPECT_EQ(UpdateManifest::resolve("http://127.0.0.1:4000/api/", "x.zip"), "http://127.0.0.1:4000/api/x.zip");
    // An absolute url replaces the base, other host included. Resolving does not judge the origin;
    // validate refuses such a url.
    EXPECT_EQ(UpdateManifest::resolve("http://127.0.0.1:4000/", "https://b.example/x"), "https://b.example/x");
    EXPECT_EQ(UpdateManifest::resolve("not an address", "/x"), std::nullopt);
}

}  // namespace
}  // namespace kestrilo
