/*
 * Answers update checks and archive downloads by reading files from one folder. handle() goes to
 * the disk for each file it serves, so a replaced manifest is served without a restart, and it
 * returns nothing for other paths, which leaves them to the caller.
 */
#include "tools/account-service/ReleaseRoutes.h"

#include "core/store/FileSystem.h"

namespace kestrilo::service {
namespace {

ServiceReply json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// A name that stays in the folder: no separator, no dot files ("." and "..").
bool plainName(std::string_view name) {
    // The path arrives with its percent-encoding untouched, so "%" is refused too: "a%2Fb.zip"
    // gets 404 without a lookup.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('%') == std::string_view::npos;
}

}  // namespace

std::optional<ServiceReply> ReleaseRoutes::handle(const ServiceRequest& request) const {
    constexpr std::string_view downloads = "/downloads/";
    if (request.path == "/api/updates/mac") {
        if (request.method != "GET") return json(405, R"({"error":"method_not_allowed"})");
        auto manifest = FileSystem::readFile(folder_ / "manifest.json");
        if (!manifest) return json(404, R"({"error":"no_release"})");
        return json(200, std::move(*manifest));
    }
    if (request.path.starts_with(downloads)) {
        const std::string_view name = std::string_view(request.path).substr(downloads.size());
        // A wrong method gets the same 404 as a bad name here, unlike the manifest's 405.
        if (request.method != "GET" || !plainName(name)) return json(404, R"({"error":"not_found"})");
        auto archive = FileSystem::readFile(folder_ / std::string(name));
        if (!archive) return json(404, R"({"error":"not_found"})");
        return ServiceReply{200, {{"Content-Type", "application/zip"}}, std::move(*archive)};
    }
    return std::nullopt;
}

}  // namespace kestrilo::service
