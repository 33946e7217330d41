#include "platform/posix/RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kestrilo::platform {

std::filesystem::path RuntimeFolder::location() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "kestrilo";
    const char* temp = std::getenv("TMPDIR");
    const std::filesystem::path base = (temp && temp[0] == '/') ? temp : "/tmp";
    return base / ("kestrilo-" + std::to_string(::getuid()));
}

std::expected<std::filesystem::path, Error> RuntimeFolder::prepare() { return prepare(location()); }

std::expected<std::filesystem::path, Error> RuntimeFolder::prepare(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::fromErrno("mkdir " + folder.string()));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(Error::fromErrno("lstat " + folder.string()));
    if (S_ISLNK(info.st_mode)) return fail(folder.string() + " is a link");
    if (!S_ISDIR(info.st_mode)) return fail(folder.string() + " is not a folder");
    if (info.st_uid != ::geteuid())
        return fail(folder.string() + " belongs to user " + std::to_string(info.st_uid));
    if ((info.st_mode & 07777) != 0700)
        return fail(folder.string() + " has mode " + [&] {
            char text[8];
            std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return std::string(text);
        }());
    return folder;
}

}  // namespace kestrilo::platform
