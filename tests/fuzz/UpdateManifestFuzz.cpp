// Update manifest answers from the account service, read and checked.
// - Reading any answer never crashes; a 200 either gives a manifest or fails
//   with "bad_response", a 404 gives no manifest or "http_404".
// - A manifest that passes every check is for "mac", names the archive of its
//   own three-number version, has a 64-digit digest and a positive size, and
//   its archive lies on the base address's origin; changing a signed field
//   afterwards makes it fail, with "signature".
// - Version order is strict: no version is newer than itself, and of two
//   versions at most one is newer than the other.
// - Base64 of the signature's bytes reads back as the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/update/AppVersion.h"
#include "core/update/Base64.h"
#include "core/update/UpdateManifest.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using namespace kestrilo;

// The public half of a key made once for the seeds of this target; only
// signatures made with it (in the seed corpus) pass the signature check.
constexpr std::string_view seedKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE2KEsp05gy+b+n0zQ1OpICW5xoPBlBn7YYmkZxNYZFBUgjL/BvSVMnPxxOempLM+2kOpfGPcxZrtRbrGjD1V2Ng==";

constexpr std::string_view bases[] = {"http://127.0.0.1:8080/", "https://account.example.com/api/",
                                      "http://[::1]:9/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input({data, size});
    const auto selector = input.take<std::uint8_t>();
    const int status = (selector & 1) ? 404 : 200;
    const std::string_view base = bases[(selector >> 1) % std::size(bases)];
    const auto rest = input.takeRest();
    const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());

    const auto answer = UpdateManifest::from(status, body);
    if (!answer) {
        KESTRILO_FUZZ_CHECK(answer.error().code() == (status == 200 ? "bad_response" : "http_404"));
        return 0;
    }
    if (!answer->has_value()) {
        KESTRILO_FUZZ_CHECK(status == 404);
        return 0;
    }
    const UpdateManifest& manifest = **answer;
    KESTRILO_FUZZ_CHECK(status == 200);

    KESTRILO_FUZZ_CHECK(!AppVersion::isNewer(manifest.version, manifest.version));
    KESTRILO_FUZZ_CHECK(!(AppVersion::isNewer(manifest.version, manifest.file) &&
                          AppVersion::isNewer(manifest.file, manifest.version)));

    if (const auto raw = Base64::decode(manifest.signature)) KESTRILO_FUZZ_CHECK(Base64::decode(Base64::encode(*raw)) == raw);

    const auto address = manifest.validate(base, seedKey);
    if (!address) {
        KESTRILO_FUZZ_CHECK(address.error().kind() == UpdateError::Case::rejected);
        return 0;
    }
    KESTRILO_FUZZ_CHECK(manifest.platform == "mac");
    KESTRILO_FUZZ_CHECK(manifest.file == "Kestrilo-" + manifest.version + "-mac.zip");
    const auto parts = AppVersion::parts(manifest.version);
    KESTRILO_FUZZ_CHECK(parts && parts->size() == 3);
    KESTRILO_FUZZ_CHECK(manifest.sha256.size() == 64);
    KESTRILO_FUZZ_CHECK(manifest.size >= 1);
    KESTRILO_FUZZ_CHECK(UpdateManifest::sameOrigin(*address, base));
    KESTRILO_FUZZ_CHECK(manifest.verifySignature(seedKey));

    UpdateManifest changed = manifest;
    changed.size = manifest.size == INT64_MAX ? 1 : manifest.size + 1;
    const auto refused = changed.validate(base, seedKey);
    KESTRILO_FUZZ_CHECK(!refused && refused.error() == UpdateError::rejected("signature"));
    return 0;
}
