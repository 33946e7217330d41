#pragma once
// Where the per-user folders of the program lie on this system: the
// application-support folder (the home of the data folder) and the caches
// folder (the home of update downloads). Computed from the environment on
// every call, never cached and never created, so that a test can point all of
// it into a temporary root by setting XDG_DATA_HOME, XDG_CACHE_HOME or HOME.
// Safe on any thread as long as nobody changes the environment meanwhile.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrilo::Locations {

// The user's home folder: $HOME when set and not empty, else the home folder
// of the process's user in the password database; nothing when neither gives
// one.
[[nodiscard]] std::optional<std::filesystem::path> home();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
[[nodiscard]] std::filesystem::path applicationSupport();

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
[[nodiscard]] std::filesystem::path caches();

// Tilde expansion of a path: a leading "~" or "~/" stands for home(), a
// leading "~name" or "~name/" for the home folder of the user of that name.
// A path without a leading tilde, or whose user (or home) is unknown, comes
// back unchanged.
[[nodiscard]] std::filesystem::path expandingTilde(std::string_view path);

// The folder of the desktop session's autostart entries, read at the next
// login: $XDG_CONFIG_HOME/autostart when that variable is an absolute path,
// else ~/.config/autostart. It stands where per-user launch agents would.
[[nodiscard]] std::filesystem::path autostart();

// The freedesktop Trash of the home folder: "Trash" in applicationSupport(),
// with its "files" and "info" folders.
[[nodiscard]] std::filesystem::path trash();

// The user's configuration folder (where mimeapps.list lies):
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
[[nodiscard]] std::filesystem::path configuration();

}  // namespace kestrilo::Locations
