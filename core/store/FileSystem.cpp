#include "core/store/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>
#include <system_error>

#include <fmt/format.h>

namespace kestrilo::FileSystem {
namespace {

std::unexpected<platform::Error> failure(std::string_view operation, const std::filesystem::path& path,
                                         std::error_code code) {
    return std::unexpected(
        platform::Error{code.value(), fmt::format("{} {}: {}", operation, path.string(), code.message())});
}

std::unexpected<platform::Error> failureFromErrno(std::string_view operation, const std::filesystem::path& path) {
    return failure(operation, path, std::error_code(errno, std::generic_category()));
}

// Writes all of `bytes`, going on after short writes and interruptions.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

constexpr std::size_t kTemporarySuffixLength = 6;  // the XXXXXX of mkostemp

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A random UUID in its upper-case text form: the session file's writer names
// its temporaries with one.
bool isUpperCaseUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-'
                                                                   : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

// The target's name when `name` is the name of a temporary file written
// beside it: "." + the target's name + "." + six letters or digits, or + a
// UUID.
std::optional<std::string_view> temporaryTarget(std::string_view name) {
    if (name.empty() || name.front() != '.') return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot <= 1) return std::nullopt;
    const std::string_view suffix = name.substr(dot + 1);
    const bool random = suffix.size() == kTemporarySuffixLength && std::ranges::all_of(suffix, isLetterOrDigit);
    if (!random && !isUpperCaseUuid(suffix)) return std::nullopt;
    return name.substr(1, dot - 1);
}

}  // namespace

bool exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

bool isReadFailure(const platform::Error& readError) {
    // Not there, a folder on the way that is a file, a loop of links: nothing
    // readable stands at the path. A code of 0 is a file that is not a regular one.
    const int code = readError.code;
    return code != 0 && code != ENOENT && code != ENOTDIR && code != ELOOP;
}

FileResult<std::string> readFile(const std::filesystem::path& path) {
    auto content = KESTRILO_TRY(readFileAndMode(path));
    return std::move(content.bytes);
}

FileResult<FileContent> readFileAndMode(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failureFromErrno("open", path);
    struct stat attributes {};
    if (::fstat(fd, &attributes) != 0) {
        auto error = failureFromErrno("read", path);
        ::close(fd);
        return error;
    }
    if (!S_ISREG(attributes.st_mode)) {
        ::close(fd);
        return platform::fail(fmt::format("read {}: not a regular file", path.string()));
    }
    FileContent content;
    content.mode = attributes.st_mode & 07777;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            auto error = failureFromErrno("read", path);
            ::close(fd);
            return error;
        }
        if (got == 0) break;
        content.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

FileResult<> createDirectories(const std::filesystem::path& folder) {
    // The missing folders, innermost first, each made owner-only.
    std::vector<std::filesystem::path> missing;
    std::error_code code;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        if (std::filesystem::exists(std::filesystem::symlink_status(at, code))) break;
        missing.push_back(at);
        if (!at.has_relative_path() || at.parent_path() == at) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return failureFromErrno("create folder", *it);
    if (!std::filesystem::is_directory(folder, code))
        return failure("create folder", folder, code ? code : std::make_error_code(std::errc::not_a_directory));
    return {};
}

FileResult<> writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failureFromErrno("create a file beside", path);
    // Held until the file is closed: a sign to removeLeftoverTemporaries that
    // this writer is alive. A lock that cannot be taken changes nothing here.
    (void)::flock(fd, LOCK_EX | LOCK_NB);

    auto abandon = [&](std::string_view operation) {
        auto error = failureFromErrno(operation, path);
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    };
    if (!writeAll(fd, bytes)) return abandon("write");
    if (::fchmod(fd, mode) != 0) return abandon("set permissions of");
    if (::fsync(fd) != 0) return abandon("flush");
    // Renamed while still open, so that the lock covers the temporary name
    // for as long as it exists. The bytes are on the disk already.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("replace");
    ::close(fd);

    syncFolder(folder);
    return {};
}

void syncFolder(const std::filesystem::path& folder) {
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

FileResult<> copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code code;
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, code);
    if (code) return failure(fmt::format("copy {} to", from.string()), to, code);
    return {};
}

FileResult<> copyContentAtomically(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto content = KESTRILO_TRY(readFileAndMode(from));
    return writeAtomically(to, content.bytes, content.mode & 0700);
}

void removeLeftoverTemporaries(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view targetName)>& targetMatches) {
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return;
    DIR* listing = ::fdopendir(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!listing) {
        ::close(folderFd);
        return;
    }
    std::vector<std::string> candidates;
    while (dirent* entry = ::readdir(listing)) {
        auto target = temporaryTarget(entry->d_name);
        if (target && targetMatches(*target)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& name : candidates) {
        // Relative to the folder and without following a link, so that a link
        // of that name is left alone along with whatever it points to.
        int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat attributes {};
        bool ours = ::fstat(fd, &attributes) == 0 && S_ISREG(attributes.st_mode);
        // A writer that still runs holds its lock.
        if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(folderFd, name.c_str(), 0);
        ::close(fd);
    }
    ::close(folderFd);
}

void removeLeftoverTemporariesOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = file.filename().string();
    removeLeftoverTemporaries(folder, [&](std::string_view target) { return target == name; });
}

void removeIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace kestrilo::FileSystem
