/*
 * Maps an error's case to the short code word shown outside the updater; only the HTTP case adds a
 * number, so status 503 becomes "http_503".
 */
#include "core/update/UpdateError.h"

namespace kestrilo {

std::string UpdateError::code() const {
    // There is no default branch, so compilers can warn when a new case lacks its word. The return
    // after the switch covers values outside the enum.
    switch (kind_) {
        case Case::http: return "http_" + std::to_string(status_);
        case Case::rejected: return "rejected";
        case Case::offline: return "offline";
        case Case::badResponse: return "bad_response";
        case Case::downloadFailed: return "download_failed";
        case Case::badDownload: return "bad_download";
        case Case::unzipFailed: return "unzip_failed";
        case Case::badBundle: return "bad_bundle";
        case Case::installFailed: return "install_failed";
        case Case::unsafeFolder: return "unsafe_folder";
    }
    return "bad_response";
}

}  // namespace kestrilo
