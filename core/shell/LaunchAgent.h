#pragma once
// The login item's entry as a pure transformation: on Linux the per-user
// launch agent is a freedesktop autostart entry that the desktop session
// reads at the next login.

#include <optional>
#include <string>
#include <string_view>

#include "core/shell/DesktopEntry.h"

namespace kestrilo::LaunchAgent {

inline constexpr std::string_view label = "com.mavendel.kestrilo";
inline constexpr std::string_view fileName = "com.mavendel.kestrilo.desktop";
inline constexpr std::string_view backgroundArgument = "--background";

// The entry written when open-at-login is switched on: Type "Application",
// Name "Kestrilo", Exec the executable and "--background".
[[nodiscard]] DesktopEntry entry(std::string_view executable);

// The entry with only the program of its "Exec" changed to `executable`;
// every other argument, key, group and comment stays as it was. Nothing when
// there is nothing to change: an empty entry, no "Exec" or no program in it,
// or a program that already is `executable` (exact comparison).
[[nodiscard]] std::optional<DesktopEntry> repointed(const DesktopEntry& entry, std::string_view executable);

}  // namespace kestrilo::LaunchAgent
