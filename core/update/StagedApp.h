#pragma once
// What an unpacked app must be before anything of it is trusted: a tree that
// stays inside its folder, with no setuid or setgid file, no device, pipe or
// socket, every link leading to something inside it (judged by where it
// really resolves, through the other links of the tree, never by its text
// alone), and an executable at Contents/MacOS/Kestrilo; and the version its
// Info.plist announces.

#include <filesystem>
#include <optional>
#include <string>

namespace kestrilo::StagedApp {

// Why the unpacked tree at `root` (the staging folder) cannot be trusted, or
// nothing. `app` is the app folder inside it whose executable must be there;
// a link inside the app must not leave the app, not even for one step of its
// way, since what lies beside it changes once it is installed. A dangling
// link, or a loop of links, is refused too.
[[nodiscard]] std::optional<std::string> treeProblem(const std::filesystem::path& root,
                                                     const std::filesystem::path& app);

// CFBundleShortVersionString of the app's Contents/Info.plist (XML or binary)
// when it is text; nothing when there is no file, no such key or another type.
[[nodiscard]] std::optional<std::string> shortVersion(const std::filesystem::path& app);

}  // namespace kestrilo::StagedApp
