#pragma once
// A P-256 key made by the openssl command line for the test alone, and
// signatures made with it by the same tool: the releaser's side of the update
// manifest, as a real peer. Signatures come back in the manifest's form,
// Base64 of the raw r then s.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/update/Base64.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {

class OpensslSigner {
public:
    OpensslSigner() {
        const auto made = runChild("/usr/bin/openssl",
                                   {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", keyFile()}, {});
        EXPECT_EQ(made.exitCode, 0) << "openssl could not make a key";
        const auto der = runChild("/usr/bin/openssl", {"ec", "-in", keyFile(), "-pubout", "-outform", "DER"}, {});
        EXPECT_EQ(der.exitCode, 0);
        publicKey_ = Base64::encode(der.output);
    }

    // Base64 of the DER SubjectPublicKeyInfo.
    [[nodiscard]] const std::string& publicKey() const { return publicKey_; }
    // The PEM file of the private key, inside the test's temporary folder.
    [[nodiscard]] std::string keyFile() const { return (folder_ / "key.pem").string(); }

    // Base64 of r‖s over `message` with SHA-256.
    [[nodiscard]] std::string sign(std::string_view message) const {
        writeFile(folder_ / "message", message);
        const auto der = runChild("/usr/bin/openssl",
                                  {"dgst", "-sha256", "-sign", keyFile(), (folder_ / "message").string()}, {});
        EXPECT_EQ(der.exitCode, 0);
        return Base64::encode(rawSignature(der.output));
    }

    // The DER SEQUENCE of two INTEGERs as 32 bytes each.
    static std::string rawSignature(std::string_view der) {
        std::size_t at = 0;
        auto byte = [&] { return at < der.size() ? static_cast<unsigned char>(der[at++]) : 0u; };
        if (byte() != 0x30) ADD_FAILURE() << "not a DER sequence";
        if (byte() & 0x80) ++at;  // a long length form has one more byte for a P-256 signature at most
        std::string raw;
        for (int n = 0; n < 2; ++n) {
            if (byte() != 0x02) ADD_FAILURE() << "not a DER integer";
            std::size_t length = byte();
            std::string_view value = der.substr(at, length);
            at += length;
            while (value.size() > 32 && value.front() == '\0') value.remove_prefix(1);
            raw += std::string(32 - value.size(), '\0');
            raw += value;
        }
        return raw;
    }

private:
    TemporaryFolder folder_;
    std::string publicKey_;
};

}  // namespace kestrilo::testing
