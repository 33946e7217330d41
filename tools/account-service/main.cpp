// kestrilo-account-service: a local stand-in for the account service, on the
// loopback address, keeping its state in the folder it is given.
//
//     kestrilo-account-service --data DIR [--port N] [--releases DIR]
//
// With --releases it also serves the update manifest and release archives
// from that folder (what tools/release-signer writes).
//
// Prints "listening on http://127.0.0.1:PORT" on its standard output once it
// accepts requests; everything else it has to say (a request per line, the
// e-mail sign-in codes, since no mail is sent) goes to its standard error and
// to "service.log" in DIR.
//
// It answers only the user who runs it (HttpServer), and DIR is that user's
// alone: made owner-only (0700) at every start, with every file in it 0600,
// those found there and those it writes.

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "core/shell/OptionParser.h"
#include "core/store/FileSystem.h"
#include "tools/account-service/HttpServer.h"
#include "tools/account-service/ReleaseRoutes.h"
#include "tools/account-service/ServiceRoutes.h"

namespace {

const kestrilo::OptionParser& parser() {
    static const kestrilo::OptionParser parser(
        "kestrilo-account-service", {"--data DIR [--port N] [--releases DIR]"},
        {{"data", "DIR", "the service's state (made owner-only)"},
         {"port", "N", "the loopback port to listen on (default: a free one)"},
         {"releases", "DIR", "also serve the update manifest and archives in DIR"}},
        "A local stand-in for the account service on 127.0.0.1; prints \"listening on ADDRESS\" once it\n"
        "accepts requests, and logs to standard error and DIR/service.log.");
    return parser;
}

// The folder owner-only, and every file in it; links are left as they are
// (what they lead to is not the folder's).
bool makeOwnerOnly(const std::filesystem::path& folder) {
    if (::chmod(folder.c_str(), 0700) != 0) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_symlink(error) || !entry.is_regular_file(error)) continue;
        if (::chmod(entry.path().c_str(), 0600) != 0) return false;
    }
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    const auto& options = parser();
    const auto parsed = options.parse(argc, argv);
    if (!parsed) return parsed.error();
    if (!parsed->operands.empty()) return options.usageError("unexpected argument " + parsed->operands.front());
    if (!parsed->has("data")) return options.usageError("--data is missing");
    const std::filesystem::path folder = *parsed->value("data");
    const std::filesystem::path releases = parsed->value("releases").value_or("");
    unsigned port = 0;
    if (auto value = parsed->value("port")) {
        auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), port);
        if (error != std::errc() || end != value->data() + value->size() || port > 65535)
            return options.usageError("--port must be a port number, not " + *value);
    }
    // Whatever it writes, folders and files, is the user's alone.
    ::umask(077);
    if (!kestrilo::FileSystem::createDirectories(folder)) {
        return options.failure("cannot create " + folder.string());
    }
    if (!makeOwnerOnly(folder)) {
        return options.failure("cannot make " + folder.string() + " owner-only: " + std::strerror(errno));
    }

    auto logFile = std::make_shared<std::ofstream>(folder / "service.log", std::ios::app);
    auto log = [logFile](const std::string& line) {
        std::cerr << line << '\n';
        *logFile << line << '\n';
        logFile->flush();
    };
    kestrilo::service::ServiceRoutes routes(folder, log);
    if (!releases.empty()) {
        routes.addHandler([releaseRoutes = kestrilo::service::ReleaseRoutes(releases)](
                              const kestrilo::service::ServiceRequest& request) { return releaseRoutes.handle(request); });
    }
    kestrilo::service::HttpServer server(routes, static_cast<std::uint16_t>(port), log);
    if (server.port() == 0) {
        return options.failure(fmt::format("cannot listen on 127.0.0.1:{}", port));
    }
    std::cout << fmt::format("listening on http://127.0.0.1:{}", server.port()) << std::endl;
    server.run();
    return 0;
}
