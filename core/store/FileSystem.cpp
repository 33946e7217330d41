#include "core/store/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestrilo::FileSystem {
namespace {

std::unexpected<FileError> failure(std::string_view operation, const std::filesystem::path& path, std::error_code code) {
    return std::unexpected(FileError{fmt::format("{} {}: {}", operation, path.string(), code.message())});
}

std::unexpected<FileError> failureFromErrno(std::string_view operation, const std::filesystem::path& path) {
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

}  // namespace

bool exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

FileResult<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failureFromErrno("open", path);
    std::string content;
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
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

FileResult<> createDirectories(const std::filesystem::path& folder) {
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return failure("create folder", folder, code);
    return {};
}

FileResult<> writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failureFromErrno("create a file beside", path);

    auto abandon = [&](std::string_view operation) {
        auto error = failureFromErrno(operation, path);
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return error;
    };
    if (!writeAll(fd, bytes)) return abandon("write");
    if (::fchmod(fd, mode) != 0) return abandon("set permissions of");
    if (::fsync(fd) != 0) return abandon("flush");
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return abandon("close");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("replace");

    // The rename itself reaches the disk with the folder's entry; a folder
    // that cannot be flushed leaves the new content in place all the same.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return {};
}

FileResult<> copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code code;
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, code);
    if (code) return failure(fmt::format("copy {} to", from.string()), to, code);
    return {};
}

void removeIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace kestrilo::FileSystem
