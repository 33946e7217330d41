#pragma once
// The installed program kept known to the desktop, as an installed
// application is without its user's help: its desktop entry in
// $XDG_DATA_HOME/applications (shown in the application menus, with the
// program's absolute path), its logo in the user's icon theme
// ($XDG_DATA_HOME/icons/hicolor/NxN/apps), the entry as the default for
// kestrilo:// addresses ($XDG_CONFIG_HOME/mimeapps.list, as xdg-mime writes
// it), and the desktop's cache of entries (mimeinfo.cache, by
// update-desktop-database where it is installed) up to date.
//
// Only what differs from what is there is written, so a start that finds
// everything in place writes and logs nothing. Lines go to the diagnostic
// log under "desktop entry: "; the last one, once everything is in place,
// is `readyLine` + the executable's path. Failures are logged and never stop
// the program. Blocking file work and a child process: call it off the main
// thread.

#include <filesystem>
#include <string_view>

namespace kestrilo::DesktopIntegration {

inline constexpr std::string_view readyLine = "desktop entry: menus and kestrilo:// links open ";

// Where the desktop looks, from the environment at the call.
struct Places {
    std::filesystem::path applications;  // the user's desktop entries
    std::filesystem::path iconTheme;     // the user's hicolor theme folder
    std::filesystem::path mimeApps;      // the user's mimeapps.list
    static Places fromEnvironment();
};

// `shippedEntry`: the bundle's entry (Resources/linux); `executable`: the
// installed program's absolute path.
void keep(const std::filesystem::path& shippedEntry, const std::filesystem::path& executable,
          const Places& places = Places::fromEnvironment());

}  // namespace kestrilo::DesktopIntegration
