/*
 * Fetches one archive in a blocking call and puts it in place only after the last check. run()
 * prepares one libcurl handle whose callbacks share a Sink: beforeRequest() can stop a request
 * once its connection stands, and receive() feeds the body to the file and the digest. A loop
 * sends one request per hop and judges each redirect before following it. Until the final rename
 * the bytes sit in a ".part" file, which is removed when a later step fails. The digest goes back
 * to the caller and is not compared here.
 */
#include "app/update/UpdateDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "app/net/LoopbackServerCheck.h"
#include "core/store/Diag.h"
#include "core/update/UpdateManifest.h"

namespace kestrilo {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// What one transfer writes: the bytes into the file and the digest, unless
// the answer is not the archive (a redirect or an error) or runs past `size`.
struct Sink {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t written = 0;
    bool oversized = false;
    bool writeFailed = false;
    bool keep = false;  // the status of this answer is 200
    CURL* handle = nullptr;
    EVP_MD_CTX* digest = nullptr;
    const LoopbackServerCheck* serverCheck = nullptr;
    bool refusedServer = false;  // nothing was sent to the server reached (logged)
};

// Once the connection stands, before the request's first byte.
int beforeRequest(void* user, char* serverAddress, char* localAddress, int serverPort, int localPort) {
    auto& sink = *static_cast<Sink*>(user);
    const char* scheme = nullptr;
    curl_easy_getinfo(sink.handle, CURLINFO_SCHEME, &scheme);
    sink.refusedServer = sink.serverCheck
                             ->refusal(scheme ? scheme : "", {localAddress, static_cast<std::uint16_t>(localPort),
                                                              serverAddress, static_cast<std::uint16_t>(serverPort)})
                             .has_value();
    // An abort makes curl_easy_perform() fail before the request is sent; the flag lets run() tell
    // this from a transport error.
    return sink.refusedServer ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::size_t receive(char* data, std::size_t one, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t length = one * count;
    if (!sink.keep) {
        long status = 0;
        curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
        // Claiming the whole length keeps libcurl going. A smaller number would count as a write
        // error, and run() would never get to judge the redirect or status.
        if (status != 200) return length;  // the body of a redirect or an error is not kept
        sink.keep = true;
    }
    // Counted before writing, so a chunk that crosses the limit is dropped whole: with a size of
    // 100 and 96 bytes written, 8 more make 104 and none of them reaches the file. Exactly 100
    // passes.
    sink.written += static_cast<std::int64_t>(length);
    if (sink.written > sink.size) {
        if (!sink.oversized) {
            Diag::log([&] {
                return fmt::format("update: BAD DOWNLOAD, {} bytes and counting, not {}; stopped", sink.written,
                                   sink.size);
            });
        }
        sink.oversized = true;
        return CURL_WRITEFUNC_ERROR;
    }
    for (std::size_t done = 0; done < length;) {
        // A write may take only part of the chunk; the loop goes on from there and repeats an
        // interrupted call.
        const ssize_t put = ::write(sink.fd, data + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            sink.writeFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<std::size_t>(put);
    }
    // Reached only when the whole chunk is in the file, so digest and file cover the same bytes.
    EVP_DigestUpdate(sink.digest, data, length);
    return length;
}

void initializeCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// High half of each byte first: 0xaf gives 10 and 15, so "af". The 32 bytes of a SHA-256 become 64
// digits.
std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

std::expected<UpdateDownload::Result, UpdateError> UpdateDownload::run(const std::string& address,
                                                                       const std::filesystem::path& destination,
                                                                       std::int64_t size, const std::string& base,
                                                                       const Limits& limits) {
    initializeCurl();
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    const std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!curl || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        Diag::log([] { return std::string("update: download failed: cannot set up the transfer"); });
        return std::unexpected(UpdateError::downloadFailed());
    }

    // The archive arrives beside its destination and is moved there once whole.
    const std::filesystem::path partial = destination.string() + ".part";
    // O_EXCL makes the open fail when the name already exists, so two downloads to one destination
    // cannot write into the same file.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        Diag::log([&] { return fmt::format("update: download not kept: {}: {}", partial.string(), std::strerror(error)); });
        return std::unexpected(UpdateError::downloadFailed());
    }
    // Set up only after the open succeeded, so a file that was there before is not deleted. After
    // a successful rename the partial name is gone and the unlink finds nothing.
    struct Cleanup {
        int fd;
        const std::filesystem::path& partial;
        ~Cleanup() {
            ::close(fd);
            ::unlink(partial.c_str());
        }
    } cleanup{fd, partial};

    char errorText[CURL_ERROR_SIZE] = {};
    const LoopbackServerCheck serverCheck("update");
    // Filled by position, so the values must follow the order of Sink's fields.
    Sink sink{fd, size, 0, false, false, false, curl.get(), digest.get(), &serverCheck};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect then ends the transfer as an ordinary answer, and the loop below can check its
    // target before anything is sent there.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    // Works with the next option: a transfer slower than 1 byte a second for `limits.stalled` is
    // given up.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stalled.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.stalled.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.whole.count()));
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &sink);

    std::string current = address;
    long status = 0;
    for (int hop = 0;; ++hop) {
        curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
        errorText[0] = '\0';
        sink.keep = false;
        const CURLcode code = curl_easy_perform(handle);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // Both flags come before the code, because these stops also surface as libcurl errors.
        // They have been logged already, and an oversized answer needs its own error.
        if (sink.oversized) return std::unexpected(UpdateError::badDownload());
        if (sink.refusedServer) return std::unexpected(UpdateError::downloadFailed());
        if (code != CURLE_OK) {
            const std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
            Diag::log([&] { return "update: download failed: " + reason; });
            return std::unexpected(UpdateError::downloadFailed());
        }
        if (status < 300 || status > 399) break;
        char* location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        // Copied because the string belongs to the handle and may not survive the next transfer. A
        // 3xx answer without a target gives nothing and is refused below.
        const std::optional<std::string> next = location ? std::optional<std::string>(location) : std::nullopt;
        if (!next || !UpdateManifest::sameOrigin(*next, base)) {
            Diag::log([&] {
                return "update: REFUSED the redirect to " + next.value_or("nothing") + ", not on " + base;
            });
            return std::unexpected(UpdateError::downloadFailed());
        }
        // With a limit of 10, the answers at hops 0 to 9 may lead on and a redirect at hop 10 is
        // refused, so at most 11 requests are sent.
        if (hop >= limits.redirects) {
            Diag::log([&] { return fmt::format("update: download failed: more than {} redirects", limits.redirects); });
            return std::unexpected(UpdateError::downloadFailed());
        }
        current = *next;
    }
    // To libcurl a 404 is a successful transfer, so only the status tells it apart.
    if (status != 200) {
        Diag::log([&] { return fmt::format("update: download answered {}", status); });
        return std::unexpected(UpdateError::downloadFailed());
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(digest.get(), bytes, &length);
    // The contents are flushed before the file gets its final name, so the name does not appear
    // ahead of the data. The rename stays within one directory and replaces an existing
    // destination in one step.
    if (::fsync(fd) != 0 || ::rename(partial.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        Diag::log([&] { return std::string("update: download not kept: ") + std::strerror(error); });
        return std::unexpected(UpdateError::downloadFailed());
    }
    return Result{hex(bytes, length)};
}

}  // namespace kestrilo
