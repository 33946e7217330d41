#pragma once
// The swap that replaces the installed app once it has quit: where it puts
// the old app, the lock that keeps two swaps apart, when an old app counts as
// left over, and the text of the script that "/bin/sh" runs detached.
//
// The script's six arguments, in order: the quitting app's process id, the
// staged app, the installed app, the mode ("settings" when the settings
// window was open, else "background"), the version being installed, and the
// lock folder.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace kestrilo::UpdateSwap {

// ".Kestrilo-old.app" beside the installed app; empty when the home folder is
// unknown. The script derives the same path from the installed path.
[[nodiscard]] std::filesystem::path oldPath();

// The lock folder's name; it lies in the program's per-user runtime folder,
// where no other account can create it first.
inline constexpr std::string_view lockName = "kestrilo-swap.lock";

inline constexpr std::chrono::seconds leftoverAge{3600};

enum class Swap { idle, running };
// No swap running and more than leftoverAge between `modified` and `now`.
[[nodiscard]] bool isLeftover(std::chrono::system_clock::time_point modified, Swap swap,
                              std::chrono::system_clock::time_point now);

// Written as "install.sh" beside the staged app.
[[nodiscard]] std::string_view script();

}  // namespace kestrilo::UpdateSwap
