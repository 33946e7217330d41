/*
 * Keeps the login entry as a single file and holds no state of its own, so whether the program
 * opens at login is decided by that file alone. Turning it on builds a fresh entry and replaces
 * the old one, while repointing parses the existing entry and edits it; both end in the same write
 * step.
 */
#include "app/shell/LoginItem.h"

#include <system_error>

#include <fmt/format.h>

#include "core/shell/DesktopEntry.h"
#include "core/shell/LaunchAgent.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "core/store/Locations.h"

namespace kestrilo::LoginItem {
namespace {

// Makes the parent folder first, since it may not exist yet; either failure is logged here, so
// callers only pass the result on.
bool write(const DesktopEntry& entry) {
    const auto path = file();
    if (auto created = FileSystem::createDirectories(path.parent_path()); !created) {
        Diag::log([&] { return fmt::format("login item: write FAILED {}", created.error().message); });
        return false;
    }
    if (auto written = FileSystem::writeAtomically(path, entry.text(), 0644); !written) {
        Diag::log([&] { return fmt::format("login item: write FAILED {}", written.error().message); });
        return false;
    }
    return true;
}

// Empty when the link cannot be read, which makes turning on return false without a log line.
std::optional<std::filesystem::path> runningExecutable() {
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code || path.empty()) return std::nullopt;
    return path;
}

}  // namespace

std::filesystem::path file() { return Locations::autostart() / LaunchAgent::fileName; }

bool set(bool on) { return set(on, on ? runningExecutable() : std::nullopt); }

bool set(bool on, const std::optional<std::filesystem::path>& executable) {
    if (on) {
        if (!executable) return false;
        return write(LaunchAgent::entry(executable->string()));
    }
    const auto path = file();
    std::error_code code;
    // The link itself is checked, not its target, so a dangling symlink still counts as present
    // and is removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, code))) return true;
    if (!std::filesystem::remove(path, code) || code) {
        // remove() returns false without an error code when the file vanished after the check;
        // this gives the log line a reason.
        if (!code) code = std::make_error_code(std::errc::no_such_file_or_directory);
        Diag::log([&] { return fmt::format("login item: remove FAILED remove {}: {}", path.string(), code.message()); });
        return false;
    }
    return true;
}

void repoint(const std::filesystem::path& executable) {
    const auto path = file();
    std::error_code code;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, code))) return;
    std::optional<DesktopEntry> entry;
    // A failed read and a failed parse both leave `entry` empty and end in the same log line.
    if (auto text = FileSystem::readFile(path)) entry = DesktopEntry::parse(*text);
    if (!entry) {
        Diag::log([&] { return fmt::format("login item: {} unreadable, not repointed", path.string()); });
        return;
    }
    auto changed = LaunchAgent::repointed(*entry, executable.string());
    if (!changed) return;
    if (write(*changed)) Diag::log([&] { return fmt::format("login item: now opens {}", executable.string()); });
}

}  // namespace kestrilo::LoginItem
