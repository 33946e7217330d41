#include "app/shell/DesktopIntegration.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/shell/MenuBarLogo.h"
#include "core/shell/ApplicationEntry.h"
#include "core/shell/DesktopEntry.h"
#include "core/shell/MimeApps.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "core/store/Locations.h"
#include "platform/posix/BoundedRun.h"

namespace kestrilo::DesktopIntegration {
namespace {

namespace fs = std::filesystem;

enum class Outcome { unchanged, written, failed };

void log(std::string line) {
    Diag::log([&] { return "desktop entry: " + line; });
}

// Writes `bytes` to `path` unless it holds them already; true when it wrote.
// A failure is logged and counts as not written.
bool writeIfChanged(const fs::path& path, const std::string& bytes) {
    if (auto held = FileSystem::readFile(path); held && *held == bytes) return false;
    if (auto created = FileSystem::createDirectories(path.parent_path()); !created) {
        log("write FAILED " + created.error().message);
        return false;
    }
    if (auto written = FileSystem::writeAtomically(path, bytes); !written) {
        log("write FAILED " + written.error().message);
        return false;
    }
    return true;
}

// The program `name` as the PATH finds it.
std::optional<fs::path> onPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty() || folder.front() != '/') continue;
        const auto candidate = fs::path(folder) / name;
        std::error_code error;
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Whether the desktop's cache of the entries in `applications` names our
// entry for the scheme: what reads the handlers from the cache misses an
// entry that it does not list.
bool cacheListsEntry(const fs::path& applications) {
    const auto text = FileSystem::readFile(applications / "mimeinfo.cache");
    if (!text) return false;
    std::istringstream lines(*text);
    const std::string key = std::string(ApplicationEntry::schemeType) + "=";
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key)) continue;
        std::istringstream entries(line.substr(key.size()));
        for (std::string entry; std::getline(entries, entry, ';');)
            if (entry == ApplicationEntry::fileName) return true;
    }
    return false;
}

// The logo in every size of the theme; true when any file changed.
bool installIcons(const fs::path& theme) {
    bool changed = false;
    // Named once, as a path: g++ 12's link-time optimisation takes the move
    // of a temporary string into a path here for an overflow, wrongly.
    const fs::path name = fmt::format("{}.png", ApplicationEntry::iconName);
    for (const int size : ApplicationEntry::iconSizes) {
        const auto png = MenuBarLogo::iconPng(size);
        if (!png) {
            log(fmt::format("icon FAILED the logo of {} pixels could not be drawn", size));
            continue;
        }
        const auto file = theme / fmt::format("{0}x{0}", size) / "apps" / name;
        changed = writeIfChanged(file, *png) || changed;
    }
    if (changed) {
        // The theme's own folder newer than an icon cache made before: the
        // toolkits read the folders again instead of the stale cache.
        std::error_code ignored;
        fs::last_write_time(theme, fs::file_time_type::clock::now(), ignored);
        log("the logo is in " + theme.string());
    }
    return changed;
}

// The entry as the default for the scheme in mimeapps.list. A file reached
// through a link (kept with the user's other settings elsewhere) is written
// where the link leads.
Outcome registerScheme(const fs::path& mimeApps) {
    std::error_code error;
    fs::path file = mimeApps;
    if (fs::is_symlink(mimeApps, error)) file = fs::weakly_canonical(mimeApps, error);
    std::string text;
    if (FileSystem::exists(file)) {
        auto held = FileSystem::readFile(file);
        if (!held) {
            log("register FAILED " + held.error().message);
            return Outcome::failed;
        }
        text = std::move(*held);
    }
    const auto changed = MimeApps::withDefault(text, ApplicationEntry::schemeType, ApplicationEntry::fileName);
    if (!changed) {
        log(fmt::format("register FAILED {} left alone, {}", file.string(), changed.error().message));
        return Outcome::failed;
    }
    if (!*changed) return Outcome::unchanged;
    if (auto created = FileSystem::createDirectories(file.parent_path()); !created) {
        log("register FAILED " + created.error().message);
        return Outcome::failed;
    }
    if (auto written = FileSystem::writeAtomically(file, **changed); !written) {
        log("register FAILED " + written.error().message);
        return Outcome::failed;
    }
    log(fmt::format("the default for {} in {}", ApplicationEntry::schemeType, file.string()));
    return Outcome::written;
}

// update-desktop-database over the user's entries; true when the cache is
// up to date afterwards.
bool updateCache(const fs::path& applications) {
    const auto tool = onPath("update-desktop-database");
    if (!tool) {
        log("no update-desktop-database (desktop-file-utils) to bring " + (applications / "mimeinfo.cache").string() +
            " up to date");
        return false;
    }
    const auto ran = platform::BoundedRun::run({tool->string(), "-q", applications.string()},
                                               {.time = std::chrono::seconds(30), .fileSize = 64u << 20});
    if (!ran) {
        log("update-desktop-database FAILED " + ran.error().message);
        return false;
    }
    if (ran->status != 0 || ran->timedOut) {
        log(fmt::format("update-desktop-database FAILED {}",
                        ran->timedOut ? std::string("it took too long") : fmt::format("status {}", ran->status)));
        return false;
    }
    log("the cache of " + applications.string() + " is up to date");
    return true;
}

}  // namespace

Places Places::fromEnvironment() {
    const auto data = Locations::applicationSupport();
    return {data / "applications", data / "icons" / "hicolor", Locations::configuration() / MimeApps::fileName};
}

void keep(const fs::path& shippedEntry, const fs::path& executable, const Places& places) {
    std::optional<DesktopEntry> entry;
    if (auto text = FileSystem::readFile(shippedEntry)) {
        if (auto shipped = DesktopEntry::parse(*text)) entry = ApplicationEntry::forExecutable(*shipped, executable.string());
    }
    if (!entry) {
        log("FAILED no usable entry in the bundle at " + shippedEntry.string());
        return;
    }
    const bool icons = installIcons(places.iconTheme);
    const auto file = places.applications / ApplicationEntry::fileName;
    const bool wrote = writeIfChanged(file, entry->text());
    if (wrote) log(fmt::format("wrote {} for {}", file.string(), executable.string()));
    const auto registered = registerScheme(places.mimeApps);
    const bool stale = wrote || !cacheListsEntry(places.applications);
    const bool cached = !stale || updateCache(places.applications);
    const bool inPlace = FileSystem::exists(file) && registered != Outcome::failed && cached;
    const bool changed = icons || wrote || stale || registered == Outcome::written;
    if (inPlace && changed) Diag::log([&] { return std::string(readyLine) + executable.string(); });
}

}  // namespace kestrilo::DesktopIntegration
