#include "platform/posix/RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/ModeText.h"
#include "platform/posix/UserHome.h"

namespace kestrilo::platform {

std::filesystem::path RuntimeFolder::location() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "kestrilo";
    std::filesystem::path cache;
    if (const char* value = std::getenv("XDG_CACHE_HOME"); value && value[0] == '/') {
        cache = value;
    } else if (auto user = userHome(); !user.empty()) {
        cache = user / ".cache";
    } else {
        // No home at all: a name nobody can make, which prepare refuses.
        return {};
    }
    return cache / "kestrilo-runtime";
}

std::expected<std::filesystem::path, Error> RuntimeFolder::prepare() {
    const auto folder = location();
    if (folder.empty()) return fail("no runtime folder: neither XDG_RUNTIME_DIR nor a home folder is known");
    // The user's cache folder may not exist yet; it is theirs, made owner-only.
    if (const auto parent = folder.parent_path(); ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(Error::fromErrno("mkdir " + parent.string()));
    return prepare(folder);
}

std::expected<std::filesystem::path, Error> RuntimeFolder::prepare(const std::filesystem::path& folder) {
    // Where others may write, they could take the name before us, or move ours away.
    const auto parent = folder.parent_path();
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0) return std::unexpected(Error::fromErrno("stat " + parent.string()));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(parent.string() + ", which holds " + folder.string() + ", is writable by other users (mode " +
                    modeText(info.st_mode) + ")");
    // Whoever owns it may rename what lies in it, whatever its mode says.
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return fail(parent.string() + ", which holds " + folder.string() + ", belongs to user " +
                    std::to_string(info.st_uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::fromErrno("mkdir " + folder.string()));
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(Error::fromErrno("lstat " + folder.string()));
    if (S_ISLNK(info.st_mode)) return fail(folder.string() + " is a link");
    if (!S_ISDIR(info.st_mode)) return fail(folder.string() + " is not a folder");
    if (info.st_uid != ::geteuid())
        return fail(folder.string() + " belongs to user " + std::to_string(info.st_uid));
    if ((info.st_mode & 07777) != 0700) return fail(folder.string() + " has mode " + modeText(info.st_mode));
    return folder;
}

}  // namespace kestrilo::platform
