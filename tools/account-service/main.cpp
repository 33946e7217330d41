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

#include "core/store/FileSystem.h"
#include "tools/account-service/HttpServer.h"
#include "tools/account-service/ReleaseRoutes.h"
#include "tools/account-service/ServiceRoutes.h"

namespace {

int usage() {
    std::cerr << "usage: kestrilo-account-service --data DIR [--port N] [--releases DIR]\n";
    return 2;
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
    std::filesystem::path folder;
    std::filesystem::path releases;
    unsigned port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--data" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--releases" && i + 1 < argc) {
            releases = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            std::string_view value = argv[++i];
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port > 65535) return usage();
        } else {
            return usage();
        }
    }
    if (folder.empty()) return usage();
    // Whatever it writes, folders and files, is the user's alone.
    ::umask(077);
    if (!kestrilo::FileSystem::createDirectories(folder)) {
        std::cerr << "cannot create " << folder << "\n";
        return 1;
    }
    if (!makeOwnerOnly(folder)) {
        std::cerr << "cannot make " << folder << " owner-only: " << std::strerror(errno) << "\n";
        return 1;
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
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << fmt::format("listening on http://127.0.0.1:{}", server.port()) << std::endl;
    server.run();
    return 0;
}
