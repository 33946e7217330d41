/*
 * Works out the user's folders from the environment, with the password database as the second
 * source for the home folder. The folder functions share one rule: an absolute path in the
 * variable wins, otherwise a fixed subfolder is joined to the home folder. Tilde expansion uses
 * the same home lookup for a bare "~" and asks the database by name for "~name". Results are only
 * computed, so a returned folder need not exist.
 */
#include "core/store/Locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrilo::Locations {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so an empty HOME falls through to the password
    // database.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// One lookup in the password database, by user id or by name.
template <class Lookup>
std::optional<std::string> passwdHome(Lookup lookup) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        // ERANGE says the entry did not fit. Starting from 16384 bytes, six doublings reach the 1
        // MiB limit; a further ERANGE there ends in nullopt.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown user is not an error code: the lookup returns 0 and leaves `found` null.
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        // Copied out, because `pw_dir` points into `buffer`, which ends with this call.
        return std::string(found->pw_dir);
    }
}

std::optional<std::string> homeOf(const std::string& user) {
    return passwdHome([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwnam_r(user.c_str(), entry, buffer, size, found);
    });
}

// The XDG base-directory rule: a relative value is to be ignored.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
    if (auto value = environment(variable)) {
        std::filesystem::path path(*value);
        if (path.is_absolute()) return path;
    }
    // With no home known, the fallback hangs off the root, as in "/.cache".
    return home().value_or(std::filesystem::path("/")) / fallbackUnderHome;
}

}  // namespace

std::optional<std::filesystem::path> home() {
    if (auto value = environment("HOME")) return std::filesystem::path(*value);
    auto fromDatabase = passwdHome([](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(getuid(), entry, buffer, size, found);
    });
    if (fromDatabase) return std::filesystem::path(*fromDatabase);
    return std::nullopt;
}

std::filesystem::path applicationSupport() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path caches() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path expandingTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::filesystem::path(path);
    std::size_t slash = path.find('/');
    // For "~ann/x" the slash is at 4, so the name is the 3 characters after the tilde.
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::optional<std::string> base;
    if (user.empty()) {
        if (auto h = home()) base = h->string();
    } else {
        base = homeOf(std::string(user));
    }
    if (!base) return std::filesystem::path(path);
    if (slash == std::string_view::npos) return std::filesystem::path(*base);
    std::string_view rest = path.substr(slash + 1);
    // Joined as text, because the path operator / would let a rest that starts with a slash, as in
    // "~//etc", replace the home folder.
    std::string joined = *base;
    if (rest.empty()) return std::filesystem::path(joined);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += rest;
    return std::filesystem::path(joined);
}

std::filesystem::path autostart() { return xdgFolder("XDG_CONFIG_HOME", ".config") / "autostart"; }

std::filesystem::path trash() { return applicationSupport() / "Trash"; }

std::filesystem::path configuration() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

}  // namespace kestrilo::Locations
