#pragma once
// The few file operations the stores of the logic layer are built from, with
// failures as values: the program's one Error, its errno when there is one and
// a message that names the operation, the path and the system's reason
// ("write /home/a/settings.json: No space left on device").
// Each call works synchronously on the calling thread and keeps nothing open.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace kestrilo::FileSystem {

template <class T = void>
using FileResult = std::expected<T, platform::Error>;

// True when a file or folder (links followed) exists at `path`.
[[nodiscard]] bool exists(const std::filesystem::path& path);

// The whole content of a regular file (links followed). Anything else, a
// folder, a named pipe, a device or a socket, is refused without waiting on
// it: the open never blocks, so that a pipe without a writer cannot hang the
// caller and a device cannot feed it without end.
[[nodiscard]] FileResult<std::string> readFile(const std::filesystem::path& path);

// Whether the failure of `readFile` on a path that exists says that the
// file's bytes could not be had (its open or a read failed: no permission, an
// I/O error, a stale handle of a network home, no descriptor left), rather
// than that nothing readable is there (it went away meanwhile, or is not a
// regular file). Such a file may hold what the user keeps: a store that
// cannot read it must not write over it.
[[nodiscard]] bool isReadFailure(const platform::Error& readError);

// The content and permission bits of a regular file, as `readFile` reads it.
struct FileContent {
    std::string bytes;
    mode_t mode = 0644;
};
[[nodiscard]] FileResult<FileContent> readFileAndMode(const std::filesystem::path& path);

// The folder with any missing parents, each made owner-only (0700), as is
// every file written through this interface unless told otherwise: what the
// program keeps is the user's alone. An existing folder is success.
[[nodiscard]] FileResult<> createDirectories(const std::filesystem::path& folder);

// Replaces `path` in one step: the bytes go into a new file beside it, which
// is flushed to the disk and then renamed over `path`, so that a reader sees
// either the old content or the new one, never a part. The new file gets
// `mode`. On failure `path` is as it was and the temporary file is gone.
//
// The temporary file is named "." + the file name + "." + six letters or
// digits, and is locked (flock) for as long as it exists under that name, so
// that a process killed in the middle leaves a file that
// `removeLeftoverTemporaries` can tell from one still in use. It is
// owner-only (0600) from its creation, whatever `mode` it ends with.
[[nodiscard]] FileResult<> writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0600);

// Flushes `folder`'s entries to the disk: a file renamed into it is there
// after a power loss only once its folder's entry is. A folder that cannot be
// flushed leaves the renamed file in place all the same; nothing is reported.
void syncFolder(const std::filesystem::path& folder);

// Copies the content of the regular file `from` (links followed, so a link
// gives its target's content) to `to` with `writeAtomically`, keeping the
// owner's permission bits of `from` (never the group's or others'). Whatever `to` was, a file or a link, it is
// replaced in one step; a folder in the way fails the copy.
[[nodiscard]] FileResult<> copyContentAtomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the temporary files that a killed writer left in `folder` for a
// target whose name `targetMatches` accepts, when no writer still holds them
// (locked with flock while it writes): only regular files of exactly that
// naming, "." + the target's name + "." + six letters or digits (those of
// `writeAtomically`) or + an upper-case UUID (the session file's), never a
// link or a folder, never anything outside `folder`. Failures are ignored.
void removeLeftoverTemporaries(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view targetName)>& targetMatches);
// The same for the one file `file`, in its folder: what a store written aside
// and moved into place calls before each save.
void removeLeftoverTemporariesOf(const std::filesystem::path& file);

// Copies a file, or a folder with everything in it; links are copied as links.
// Fails when `to` exists.
[[nodiscard]] FileResult<> copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, or a folder with everything in it; every failure, including
// that there is nothing to remove, is ignored.
void removeIgnoringErrors(const std::filesystem::path& path);

}  // namespace kestrilo::FileSystem
