#pragma once
// The few file operations the stores of the logic layer are built from, with
// failures as values whose description names the operation, the path and the
// system's reason ("write /home/a/settings.json: No space left on device").
// Each call works synchronously on the calling thread and keeps nothing open.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrilo::FileSystem {

struct FileError {
    std::string description;
};

template <class T = void>
using FileResult = std::expected<T, FileError>;

// True when a file or folder (links followed) exists at `path`.
[[nodiscard]] bool exists(const std::filesystem::path& path);

// The whole content of the file.
[[nodiscard]] FileResult<std::string> readFile(const std::filesystem::path& path);

// The folder with any missing parents; an existing folder is success.
[[nodiscard]] FileResult<> createDirectories(const std::filesystem::path& folder);

// Replaces `path` in one step: the bytes go into a new file beside it, which
// is flushed to the disk and then renamed over `path`, so that a reader sees
// either the old content or the new one, never a part. The new file gets
// `mode`. On failure `path` is as it was and the temporary file is gone.
[[nodiscard]] FileResult<> writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0644);

// Copies a file, or a folder with everything in it; links are copied as links.
// Fails when `to` exists.
[[nodiscard]] FileResult<> copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, or a folder with everything in it; every failure, including
// that there is nothing to remove, is ignored.
void removeIgnoringErrors(const std::filesystem::path& path);

}  // namespace kestrilo::FileSystem
