#pragma once
// Open at login: the freedesktop autostart entry
// "$XDG_CONFIG_HOME/autostart/com.mavendel.kestrilo.desktop" (by default under
// ~/.config/autostart), which the desktop session reads at the next login and
// which runs the program with "--background". Nothing is started or stopped
// now; only the file is written, repointed or removed.
//
// Stateless; main thread. Failures go to the diagnostic log.

#include <filesystem>
#include <optional>

namespace kestrilo::LoginItem {

// Where the entry lives (computed from the environment on every call).
[[nodiscard]] std::filesystem::path file();

// On: writes the entry for the running executable on every call; false when
// there is no executable path or the write failed ("login item: write
// FAILED "). Off: removes the file when there is one ("login item: remove
// FAILED " and false when that fails); true otherwise.
bool set(bool on);
// The same, with the executable given (what `set` reads from the process).
bool set(bool on, const std::optional<std::filesystem::path>& executable);

// Points an existing entry at `executable`, changing only the program of its
// "Exec" and keeping every other argument, key, group and comment. Never
// creates the entry; an entry that cannot be read or parsed is left alone
// ("login item: <path> unreadable, not repointed"); an entry that already
// points there is not written. A rewrite logs "login item: now opens <path>".
void repoint(const std::filesystem::path& executable);

}  // namespace kestrilo::LoginItem
