/*
 * Walks from a folder up to a top folder, or to the root, and returns the first reason why another
 * user could change what the path names. Each step looks at one folder with lstat, so a link is
 * seen as a link. The paths are first normalised as text, and only the top is resolved on disk.
 */
#include "platform/posix/FolderChain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/posix/ModeText.h"

namespace kestrilo::platform {

namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& top) {
    // Compares text alone. For the top /home/a, /home/a/x gives x and lies inside, /home/b gives
    // ../b and does not; the top itself gives a single dot and counts as inside.
    const auto relative = path.lexically_relative(top);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::optional<std::string> FolderChain::problem(const std::filesystem::path& folder, const std::filesystem::path& top) {
    auto start = folder.lexically_normal();
    auto stop = top.lexically_normal();
    const bool bounded = !stop.empty() && inside(start, stop);
    if (bounded && start != stop) {
        // The top as it resolves: a home folder reached through a link (that
        // only its own folder's owner could change) is the folder it leads to.
        std::error_code error;
        if (auto real = std::filesystem::canonical(stop, error); !error) {
            // With /home/a leading to /data/a, /home/a/.cache is walked as /data/a/.cache.
            start = real / start.lexically_relative(stop);
            stop = std::move(real);
        }
    }
    for (auto at = start; !at.empty();) {
        const std::string named = at == start ? at.string() : at.string() + ", above " + start.string() + ",";
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            if (errno != ENOENT) return named + " cannot be read: " + std::strerror(errno);
        } else if (S_ISLNK(info.st_mode)) {
            return named + " is a link";
        } else if (!S_ISDIR(info.st_mode)) {
            return named + " is not a folder";
        } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
            return named + " belongs to user " + std::to_string(info.st_uid);
        } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            // The sticky bit makes no exception: a folder of mode 1777 is refused.
            return named + " is writable by other users (mode " + modeText(info.st_mode) + ")";
        }
        // The top has itself been checked by now. The parent of / is / again, so the walk has to
        // end there.
        if ((bounded && at == stop) || !at.has_relative_path()) break;
        at = at.parent_path();
    }
    return std::nullopt;
}

}  // namespace kestrilo::platform
