#pragma once
// What an unpacked app must be before anything of it is trusted: a tree that
// stays inside its folder, with no setuid or setgid file, no device, pipe or
// socket, every link leading to something inside it (judged by where it
// really resolves, through the other links of the tree, never by its text
// alone), and an executable at Contents/MacOS/Kestrilo; and the version its
// Info.plist announces.

#include <sys/types.h>

#include <expected>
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

// A checked staged app, known by what its staging folder and its app folder
// are on the disk and not only by their paths: what lies at a path can be
// moved away and replaced after the check, what a descriptor opens cannot.
struct Staged {
    std::filesystem::path app;  // the app folder; its parent is the staging folder
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const Identity&) const = default;
    };
    Identity staging;
    Identity bundle;
};

// The staging folder (the parent of `app`) and the app in it, each opened
// without following a link (the app through the staging folder's
// descriptor): what they are, or why they cannot be trusted: a link, not a
// folder, another user's, or a staging folder that others may enter.
[[nodiscard]] std::expected<Staged, std::string> identify(const std::filesystem::path& app);

// Why what lies at the paths of `staged` now, opened as `identify` opens it,
// is not what was identified (moved away and replaced, or changed owner or
// mode), or nothing.
[[nodiscard]] std::optional<std::string> changedSince(const Staged& staged);

}  // namespace kestrilo::StagedApp
