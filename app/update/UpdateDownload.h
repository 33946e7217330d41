#pragma once
// One download of a release archive, with libcurl: redirects followed by
// hand and only on the account service's origin, no byte beyond the
// announced size, a time-out for a stalled answer and one for the whole
// transfer, no cookies, no cache. The archive streams into a file beside the
// destination and is moved into place only when the answer was a complete
// 200; its SHA-256 is computed while it arrives. Over plain http to a
// loopback address, only a server of our own user is asked
// (LoopbackServerCheck). Blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/update/UpdateError.h"

namespace kestrilo {

class UpdateDownload {
public:
    struct Limits {
        std::chrono::seconds stalled{60};    // longest wait for data
        std::chrono::seconds whole{900};     // the whole transfer
        int redirects = 10;
    };

    struct Result {
        std::string sha256;  // lower-case hexadecimal digits of what arrived
    };

    // Fails with `downloadFailed` (refused redirect or server, transport error, a status
    // other than 200, file not kept) or `badDownload` (more bytes than
    // `size`), each with its log line.
    [[nodiscard]] static std::expected<Result, UpdateError> run(const std::string& address,
                                                                const std::filesystem::path& destination,
                                                                std::int64_t size, const std::string& base,
                                                                const Limits& limits);
};

}  // namespace kestrilo
