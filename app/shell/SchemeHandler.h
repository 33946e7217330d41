#pragma once
// Serves the settings page from the page folder for addresses
// "kestrilo://app/<path>": the one gate through which the page's files are
// read. The path alone decides (host, query and fragment are ignored); a path
// that climbs out of the page folder, a refused photo name or a file that
// cannot be read is answered with 404 "Not found". Nothing is cached.
//
// Product photos come from the data folder's "photos" first (see
// ProductPhotos). Answers synchronously on the calling thread; holds nothing
// but its root, so it may be used from any thread.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bundle.h"
#include "platform/Error.h"

namespace kestrilo {

class SchemeHandler {
public:
    // The code word a task fails with when it has no address or a broken one.
    static constexpr std::string_view badURL = "bad_url";

    struct Response {
        std::string url;  // the request's address
        int status = 200;
        std::string httpVersion = "HTTP/1.1";
        // Exactly "Content-Type", "Content-Length" and "Cache-Control".
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        [[nodiscard]] const std::string* header(std::string_view name) const;
    };

    static constexpr std::string_view start = "kestrilo://app/index.html";
    static constexpr std::string_view scheme = "kestrilo";

    // The page folder: "wwwroot" in the app bundle's resources when it holds
    // "index.html"; otherwise, in a debug build only, the page folder of the
    // source tree, when it belongs to this user and neither its group nor
    // others may write to it (a folder another user could create or fill
    // would otherwise serve that user's page with this app's bridge). Without
    // either there is no root, and every request is answered with 404.
    [[nodiscard]] static std::filesystem::path root();
    // The same for the program running from `bundle` (or from none).
    [[nodiscard]] static std::filesystem::path root(const std::optional<platform::Bundle>& bundle);
    // The main bundle's resource folder, when the program runs from a bundle.
    [[nodiscard]] static std::optional<std::filesystem::path> bundleResources();

    // Lower-case extension to Content-Type; others are application/octet-stream.
    [[nodiscard]] static const std::map<std::string, std::string, std::less<>>& mimeTypes();
    [[nodiscard]] static std::string contentType(const std::filesystem::path& file);

    // `root` is standardized here (no "." or ".." components).
    explicit SchemeHandler(std::filesystem::path root);
    [[nodiscard]] const std::filesystem::path& rootFolder() const { return root_; }

    // One request: its address (nothing when the request has none) and the
    // data folder whose photos win.
    [[nodiscard]] std::expected<Response, platform::Error> answer(const std::optional<std::string>& url,
                                                                  const std::filesystem::path& dataDirectory) const;
    // The same with the current data folder.
    [[nodiscard]] std::expected<Response, platform::Error> answer(const std::optional<std::string>& url) const;

    // The path of an address, percent escapes decoded; nothing when the
    // address is not one (no scheme, a broken escape).
    [[nodiscard]] static std::optional<std::string> decodedPath(std::string_view url);

private:
    std::filesystem::path root_;
};

}  // namespace kestrilo
