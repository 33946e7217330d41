#pragma once
// The installed program's own desktop entry: what application menus list and
// what opens kestrilo:// addresses. The bundle ships it with the bare program
// name in its "Exec"; the installed program writes it for the desktop with
// its own absolute path there, so that every opener runs it (GIO, and
// xdg-open's generic mode, which splits "Exec" at blanks and knows no shell).

#include <optional>
#include <string_view>

#include "core/shell/DesktopEntry.h"

namespace kestrilo::ApplicationEntry {

inline constexpr std::string_view fileName = "com.mavendel.kestrilo.desktop";
// Its name without ".desktop", as notifications' "desktop-entry" hint names it.
inline constexpr std::string_view desktopEntryName = fileName.substr(0, fileName.size() - std::string_view(".desktop").size());
// The entry's "Icon": a name in the icon theme, where the program puts its logo.
inline constexpr std::string_view iconName = "com.mavendel.kestrilo";
// The scheme's content type, as mimeapps.list and "MimeType" name it.
inline constexpr std::string_view schemeType = "x-scheme-handler/kestrilo";
// The settings window's WM_CLASS (instance, class), the same at every
// launch, which the entry's "StartupWMClass" names, so that task lists
// match the window to the entry and its icon.
inline constexpr std::string_view windowInstance = "kestrilo";
inline constexpr std::string_view windowClass = "Kestrilo";
// The sizes of the logo in the icon theme (hicolor/NxN/apps).
inline constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The shipped entry with `executable` as its program; every other argument
// (the address's field code), key and comment as shipped. Nothing when the
// shipped entry has no program in its "Exec".
[[nodiscard]] std::optional<DesktopEntry> forExecutable(const DesktopEntry& shipped, std::string_view executable);

}  // namespace kestrilo::ApplicationEntry
