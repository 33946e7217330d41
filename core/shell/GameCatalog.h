#pragma once
// The search on disk for the games Kestrilo knows by name (KnownGames, in
// whose order discovery reports them) and for the ones the user added.
//
// Discovery is pure file-system reading on the caller's thread; it has no
// state, so any thread may run it (the application runs it off the main
// thread and adds the icons afterwards).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/GameInfo.h"

namespace kestrilo::GameCatalog {

// The folders searched, in this order: "/Applications", the home folder's
// "Applications", and the home folder's Steam library
// ("Library/Application Support/Steam/steamapps/common"). They need not exist.
[[nodiscard]] std::vector<std::filesystem::path> defaultRoots(const std::filesystem::path& home);

// A root's direct entries are level 1; entries down to this level are
// examined, and folders at this level are not entered.
inline constexpr int searchDepth = 3;

// The built-in games found under `roots` (table order; the first copy found
// wins, so an earlier root beats a later one), then the games the user added
// (`gamePaths`: executable name -> path) sorted by executable name in plain
// code-point order, leaving out those whose path no longer exists and those
// whose name equals, ignoring case, the `exe` of a game already listed.
//
// Hidden entries (names beginning with ".") are skipped, application bundles
// (folders named "*.app") are examined as one entry and never entered, and
// symbolic links to folders are not followed. A root or folder that cannot
// be listed adds nothing. No icons are made here.
[[nodiscard]] std::vector<GameInfo> scan(const std::vector<std::filesystem::path>& roots,
                                         const std::map<std::string, std::string>& gamePaths);

// The name to show for a file or bundle: the bundle's non-empty
// "CFBundleDisplayName", else its non-empty "CFBundleName", else a desktop
// entry's non-empty "Name", else for a "*.app" the last path component
// without its extension, else the last path component as it is.
[[nodiscard]] std::string displayName(const std::filesystem::path& location);

// The text value of "CFBundleExecutable" in the bundle's information
// dictionary ("Contents/Info.plist", or "Info.plist" of a flat bundle, XML or
// binary); nothing for a location that is no bundle, has no readable
// dictionary, or whose value is not text. An empty text comes back as it is.
[[nodiscard]] std::optional<std::string> bundleExecutable(const std::filesystem::path& location);

// The program a desktop entry ("*.desktop" file) starts: the last path
// component of its "Exec" key's first word; nothing for a location that is
// no readable entry or has no command.
[[nodiscard]] std::optional<std::string> entryExecutable(const std::filesystem::path& location);

// The executable name of a program or bundle the user chose, as the pause
// rules will meet it in front (the last component of the running process's
// executable): the bundle's executable, else the desktop entry's program,
// else for an executable file the name of the file its links lead to, else
// the last path component without its extension.
[[nodiscard]] std::string executableName(const std::filesystem::path& location);

}  // namespace kestrilo::GameCatalog
