/*
 * Turns a page address into a status, headers and a body read from disk. answer() decodes the
 * address, joins it to root_, checks that the normalized result still lies below root_, and lets
 * ProductPhotos::source choose between the data folder and the page folder before it reads. An
 * address that cannot be decoded comes back as an error, while refusals after that point are
 * ordinary 404 responses. The containment test relies on the constructor having normalized root_
 * and dropped its trailing slash.
 */
#include "app/shell/SchemeHandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/shell/ProductPhotos.h"
#include "core/store/FileSystem.h"
#include "core/store/SettingsStore.h"
#include "core/text/Text.h"
#include "platform/Bundle.h"

namespace kestrilo {

namespace {

constexpr std::string_view notFoundBody = "Not found";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

SchemeHandler::Response response(std::string url, int status, std::string contentType, std::string body) {
    SchemeHandler::Response r;
    r.url = std::move(url);
    r.status = status;
    // The length is taken from the body here, so the body may be moved into the response only
    // after the headers are built.
    r.headers = {{"Content-Type", std::move(contentType)},
                 {"Content-Length", std::to_string(body.size())},
                 {"Cache-Control", "no-store"}};
    r.body = std::move(body);
    return r;
}

SchemeHandler::Response notFound(std::string url) {
    return response(std::move(url), 404, "text/plain; charset=utf-8", std::string(notFoundBody));
}

std::optional<std::string> readRegularFile(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    auto bytes = FileSystem::readFile(file);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A folder this user owns that neither its group nor others may change.
bool ownedAndPrivate(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // Mode 0755 passes, while 0775 fails on the group's write bit and 0757 on the others' write
    // bit.
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

const std::string* SchemeHandler::Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::optional<std::filesystem::path> SchemeHandler::bundleResources() {
    const auto& bundle = platform::Bundle::main();
    if (!bundle) return std::nullopt;
    return bundle->resourceURL();
}

std::filesystem::path SchemeHandler::root() { return root(platform::Bundle::main()); }

std::filesystem::path SchemeHandler::root(const std::optional<platform::Bundle>& bundle) {
    if (auto resources = bundle ? bundle->resourceURL() : std::nullopt) {
        std::filesystem::path wwwroot = *resources / "wwwroot";
        if (FileSystem::exists(wwwroot / "index.html")) return wwwroot;
    }
#if !defined(NDEBUG) && defined(KESTRILO_SOURCE_WWWROOT)
    const std::filesystem::path development = KESTRILO_SOURCE_WWWROOT;
    if (ownedAndPrivate(development)) return development;
#else
    (void)&ownedAndPrivate;
#endif
    return {};
}

const std::map<std::string, std::string, std::less<>>& SchemeHandler::mimeTypes() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
    };
    return table;
}

std::string SchemeHandler::contentType(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const auto& table = mimeTypes();
    // "IMG.JPG" gives ".JPG", loses its dot and is found as "jpg". A file without an extension
    // looks up the empty string, which the table lacks, and gets the fallback type.
    if (auto it = table.find(text::lowercased(extension)); it != table.end()) return it->second;
    return "application/octet-stream";
}

SchemeHandler::SchemeHandler(std::filesystem::path root) : root_(root.lexically_normal()) {
    // "a/b/" normalizes to "a/b/"; the containment test wants no trailing slash.
    if (root_.has_relative_path() && !root_.has_filename()) root_ = root_.parent_path();
}

std::optional<std::string> SchemeHandler::decodedPath(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Query and fragment are cut before decoding, so an escaped "%3F" stays in the path as a
    // question mark instead of ending it.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        // An escape needs two more characters: in "a%4" the index is 1 and the size 3, so 1 + 2
        // reaches the end and the address is refused.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hexDigit(rest[i + 1]);
        const int low = hexDigit(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return path;
}

std::expected<SchemeHandler::Response, platform::Error> SchemeHandler::answer(
    const std::optional<std::string>& url) const {
    return answer(url, SettingsStore::dataDirectory());
}

std::expected<SchemeHandler::Response, platform::Error> SchemeHandler::answer(
    const std::optional<std::string>& url, const std::filesystem::path& dataDirectory) const {
    if (!url) return platform::fail(std::string(badURL));
    auto path = decodedPath(*url);
    if (!path) return platform::fail(std::string(badURL));
    if (path->empty() || *path == "/") *path = "/index.html";
    // A NUL cannot name a file; it would only cut the path short below.
    if (path->find('\0') != std::string::npos) return notFound(*url);
    // An empty root must stop here. rootText would otherwise be "/", and a path such as
    // "//etc/hosts" would become the absolute "/etc/hosts" and pass the containment test.
    if (root_.empty()) return notFound(*url);

    const std::string relativeRequest = path->front() == '/' ? path->substr(1) : *path;
    // Decoding has already happened, so an escaped ".." is resolved here like a plain one. If an
    // absolute path is left after the first slash is removed, joining discards root_, and the
    // prefix test below refuses the result.
    const std::filesystem::path file = (root_ / relativeRequest).lexically_normal();
    // The added slash keeps a sibling out: with the root "/srv/www", the file "/srv/www2/a" must
    // not count as inside. The size check below refuses the root folder itself.
    const std::string rootText = root_.string() + "/";
    const std::string fileText = file.string();
    if (!fileText.starts_with(rootText) || fileText.size() == rootText.size()) return notFound(*url);
    const std::string relative = fileText.substr(rootText.size());

    const ProductPhotos::Source source = ProductPhotos::source(relative, dataDirectory);
    std::optional<std::string> body;
    switch (source.kind) {
        case ProductPhotos::Source::Kind::notFound:
            return notFound(*url);
        case ProductPhotos::Source::Kind::dataFolder:
            body = readRegularFile(source.file);
            // A photo that is absent or unreadable in the data folder falls back to the page
            // folder's file at the requested path.
            if (!body) body = readRegularFile(file);
            break;
        case ProductPhotos::Source::Kind::wwwroot:
            body = readRegularFile(file);
            break;
    }
    if (!body) return notFound(*url);
    return response(*url, 200, contentType(file), std::move(*body));
}

}  // namespace kestrilo
