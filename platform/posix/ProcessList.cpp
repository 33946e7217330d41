/*
 * Lists the numbered entries of a process folder laid out like /proc and reads where a process's
 * executable lies. A folder or link that cannot be read gives an empty list or nothing, with no
 * reason told.
 */
#include "platform/posix/ProcessList.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <string_view>

namespace kestrilo::platform::ProcessList {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The whole name must be a number that starts with 1 to 9 and fits 32 bits: 123 passes; self, 012,
// 12a and 99999999999 do not.
std::optional<std::int32_t> parsePid(std::string_view name) {
    if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::vector<std::int32_t> processIds(const std::filesystem::path& root) {
    std::vector<std::int32_t> ids;
    // closedir runs only for a folder that could be opened.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(root.c_str()), ::closedir);
    if (!folder) return ids;
    // The list is a snapshot: a process may end before its number is used, so callers must expect
    // executablePath to give nothing.
    while (const dirent* entry = ::readdir(folder.get())) {
        if (auto pid = parsePid(entry->d_name)) ids.push_back(*pid);
    }
    return ids;
}

std::optional<std::string> executablePath(std::int32_t pid, const std::filesystem::path& root) {
    if (pid <= 0) return std::nullopt;
    auto link = root / std::to_string(pid) / "exe";
    // One byte more than we take, so that a target of exactly the maximum
    // length is told apart from a cut one.
    std::array<char, maximumPathLength + 1> buffer{};
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink adds no closing null, so the returned length is the only mark of where the text
    // ends.
    if (length <= 0 || static_cast<std::size_t>(length) > maximumPathLength) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    // The kernel adds the suffix once the file has been removed: /usr/bin/a (deleted) gives
    // /usr/bin/a.
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

}  // namespace kestrilo::platform::ProcessList
