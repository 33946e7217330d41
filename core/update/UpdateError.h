#pragma once
// The updater's one error kind. Each case has a short code word, which is all
// the settings page ever sees; the text of a rejection goes only to the
// diagnostic log.

#include <string>

namespace kestrilo {

class UpdateError {
public:
    enum class Case {
        http,            // the manifest answer was neither 200 nor "no release"
        rejected,        // a manifest check failed; text() says which
        offline,         // the manifest request got no HTTP answer
        badResponse,     // the manifest body did not decode
        downloadFailed,  // the archive was not fetched or not kept
        badDownload,     // the archive's size or digest is wrong
        unzipFailed,     // the archive could not be unpacked, or held an entry that is refused
        badBundle,       // the unpacked app is not what was announced
        installFailed,   // the swap did not start, or this version failed before
        unsafeFolder,    // another user could move the update's folders away; nothing was fetched or installed
    };

    static UpdateError http(int status) { return {Case::http, status, {}}; }
    static UpdateError rejected(std::string text) { return {Case::rejected, 0, std::move(text)}; }
    static UpdateError offline() { return {Case::offline, 0, {}}; }
    static UpdateError badResponse() { return {Case::badResponse, 0, {}}; }
    static UpdateError downloadFailed() { return {Case::downloadFailed, 0, {}}; }
    static UpdateError badDownload() { return {Case::badDownload, 0, {}}; }
    static UpdateError unzipFailed() { return {Case::unzipFailed, 0, {}}; }
    static UpdateError badBundle() { return {Case::badBundle, 0, {}}; }
    static UpdateError installFailed() { return {Case::installFailed, 0, {}}; }
    static UpdateError unsafeFolder() { return {Case::unsafeFolder, 0, {}}; }

    [[nodiscard]] Case kind() const { return kind_; }
    // The HTTP status of `http`; 0 for every other case.
    [[nodiscard]] int status() const { return status_; }
    // Which check failed, for `rejected`; empty for every other case.
    [[nodiscard]] const std::string& text() const { return text_; }

    // "http_" and the status, "rejected", "offline", "bad_response",
    // "download_failed", "bad_download", "unzip_failed", "bad_bundle",
    // "install_failed" or "unsafe_folder".
    [[nodiscard]] std::string code() const;

    bool operator==(const UpdateError&) const = default;

private:
    UpdateError(Case kind, int status, std::string text) : kind_(kind), status_(status), text_(std::move(text)) {}

    Case kind_;
    int status_;
    std::string text_;
};

}  // namespace kestrilo
