#pragma once
// The processes of this system as /proc shows them: their ids and the paths
// of their executables. The root is a parameter so that tests can hand in a
// folder laid out like /proc.
//
// Thread-safe; reads the file system on every call and keeps nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::platform::ProcessList {

inline const std::filesystem::path defaultRoot = "/proc";

// The longest executable path taken; a link target that does not fit in
// this many bytes is not used.
inline constexpr std::size_t maximumPathLength = 4096;

// The ids of the processes present now, in the order the folder lists them:
// every entry of `root` whose whole name is a decimal number above 0. An
// unreadable root gives none.
[[nodiscard]] std::vector<std::int32_t> processIds(const std::filesystem::path& root = defaultRoot);

// The path of the executable that process `pid` runs: the target of
// `root`/<pid>/exe, without the " (deleted)" the kernel adds once the file
// was removed or replaced. Nothing when the link cannot be read (the process
// ended, belongs to another user, is a kernel thread) or is too long. The
// bytes come as the kernel gives them; they need not be valid UTF-8.
[[nodiscard]] std::optional<std::string> executablePath(std::int32_t pid,
                                                        const std::filesystem::path& root = defaultRoot);

}  // namespace kestrilo::platform::ProcessList
