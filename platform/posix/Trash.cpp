/*
 * Puts an item into a trash folder in two steps: reserve a free name by creating its record in
 * "info", then rename the item into "files" under that name. moveToTrash fills the record through
 * encoded, localNow and writeAll before the rename, and a later failure removes it again. putBack
 * goes the other way: rename first, then removal of the record that infoFileOf locates. The
 * exclusive creation of the record is what keeps two concurrent callers off the same name.
 */
#include "platform/posix/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace kestrilo::platform::Trash {
namespace {

// Percent-encodes a path as the trash specification's "Path" key wants it.
std::string encoded(const std::string& path) {
    std::string out;
    // Bytes are taken unsigned: C3 A9 becomes "%C3%A9", while a negative char would widen to
    // FFFFFFC3 in the format.
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // A percent sign, two digits and the terminating NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string localNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// A short write continues from where it stopped, and an interrupted one is retried. A write of
// zero bytes counts as failure, so the loop cannot spin.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path infoFileOf(const std::filesystem::path& trashed) {
    // For example, "T/files/a.txt" gives "T/info/a.txt.trashinfo".
    return trashed.parent_path().parent_path() / "info" / (trashed.filename().string() + ".trashinfo");
}

std::expected<std::filesystem::path, Error> moveToTrash(const std::filesystem::path& item,
                                                        const std::filesystem::path& trashRoot) {
    std::error_code code;
    // absolute() resolves no symbolic links, so a link is trashed itself and not what it points
    // to.
    const auto original = std::filesystem::absolute(item, code);
    if (code) return std::unexpected(Error{code.value(), "trash " + item.string() + ": " + code.message()});
    for (const char* sub : {"files", "info"}) {
        std::filesystem::create_directories(trashRoot / sub, code);
        if (code)
            return std::unexpected(
                Error{code.value(), "create the trash folder " + (trashRoot / sub).string() + ": " + code.message()});
    }
    const std::string stem = original.stem().string();
    const std::string extension = original.extension().string();
    // The ".trashinfo" is created exclusively first: it reserves the name.
    for (int n = 1; n < 10000; ++n) {
        // The first try keeps the name; later ones put the number before the last extension:
        // "a.tar.gz", then "a.tar.2.gz", "a.tar.3.gz".
        std::string name = n == 1 ? original.filename().string() : stem + "." + std::to_string(n) + extension;
        const auto info = trashRoot / "info" / (name + ".trashinfo");
        const auto target = trashRoot / "files" / name;
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // Another item holds this name, so the next number is tried; other errors would repeat
            // for each name and end the search.
            if (errno == EEXIST) continue;
            return std::unexpected(Error::fromErrno("write " + info.string()));
        }
        // lstat, not stat: a dangling link in "files" must count as taken too.
        struct stat existing {};
        if (::lstat(target.c_str(), &existing) == 0) {
            // A name taken in "files" without its info: not ours to reuse.
            ::close(fd);
            ::unlink(info.c_str());
            continue;
        }
        const std::string content =
            "[Trash Info]\nPath=" + encoded(original.string()) + "\nDeletionDate=" + localNow() + "\n";
        bool written = writeAll(fd, content);
        // Kept because close and unlink may overwrite errno.
        int savedErrno = errno;
        ::close(fd);
        if (!written) {
            ::unlink(info.c_str());
            return std::unexpected(Error::fromErrno("write " + info.string(), savedErrno));
        }
        // The item moves last, so a failure up to here leaves it untouched.
        if (::rename(original.c_str(), target.c_str()) != 0) {
            // Built before the unlink, which may change errno.
            auto error = Error::fromErrno("move " + original.string() + " to " + target.string());
            ::unlink(info.c_str());
            return std::unexpected(error);
        }
        return target;
    }
    return std::unexpected(Error{EEXIST, "trash " + original.string() + ": no free name"});
}

// The record goes only after the rename has succeeded, so an item that stays in the trash keeps
// it.
std::expected<void, Error> putBack(const std::filesystem::path& trashed, const std::filesystem::path& original) {
    if (::rename(trashed.c_str(), original.c_str()) != 0)
        return std::unexpected(Error::fromErrno("move " + trashed.string() + " to " + original.string()));
    ::unlink(infoFileOf(trashed).c_str());
    return {};
}

}  // namespace kestrilo::platform::Trash
