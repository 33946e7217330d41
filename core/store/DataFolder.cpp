/*
 * Makes a folder and what lies in it accessible to its owner alone, and lets one process at a time
 * claim it through a lock file. prepare creates the folder if needed, opens it, checks its owner,
 * and then narrows the modes of the folder and its content, in that order. It returns its changes
 * as lines of text, which logChanges writes out separately. DataFolderLock keeps one descriptor
 * for its lifetime: tryTake opens and locks it, and holder reads the process id from it.
 */
#include "core/store/DataFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/store/Descriptor.h"
#include "core/store/Diag.h"

namespace kestrilo {
namespace {

using platform::Error;

// The mask drops the file type and keeps the permission and special bits: a folder's 040755 reads
// "0755".
std::string modeText(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode & 07777)); }

// The folder in which a missing folder is made: ours alone, so that nobody
// else can take the name first or move what we make away.
std::expected<void, Error> checkMaker(const std::filesystem::path& maker, const std::filesystem::path& folder) {
    const std::string what = fmt::format("the folder {}, in which the data folder {} would be made,", maker.string(),
                                         folder.string());
    struct stat info {};
    // lstat looks at the name itself; stat would follow a link and the next test could not see it.
    if (::lstat(maker.c_str(), &info) != 0) return std::unexpected(Error::fromErrno(what));
    if (S_ISLNK(info.st_mode)) return platform::fail(what + " is a link");
    if (!S_ISDIR(info.st_mode)) return platform::fail(what + " is not a folder");
    if (info.st_uid != ::geteuid()) return platform::fail(fmt::format("{} belongs to user {}", what, info.st_uid));
    // Mode 0755 passes and 0775 does not. The sticky bit makes no exception, so a shared 01777
    // folder is refused too.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return platform::fail(fmt::format("{} is writable by other users (mode {})", what, modeText(info.st_mode)));
    return {};
}

// Makes `folder` and its missing parents owner-only, each in a folder that
// passes checkMaker.
std::expected<void, Error> create(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder;
    struct stat info {};
    // Climbs to the nearest ancestor that exists, collecting the deepest first. With only /a
    // present, /a/b/c collects /a/b/c and /a/b; the reversed loop below then makes /a/b before
    // /a/b/c.
    while (::lstat(at.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(Error::fromErrno("the data folder " + folder.string()));
        missing.push_back(at);
        // The root is its own parent, so without this stop the climb could not end there.
        if (!at.has_relative_path()) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        KESTRILO_TRY(checkMaker(it->parent_path(), folder));
        // EEXIST is accepted because another process may have made the folder meanwhile. Whatever
        // stands there is still examined, by checkMaker for the next level or by prepare for the
        // last.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(Error::fromErrno("create the data folder: mkdir " + it->string()));
    }
    return {};
}

// Takes group and other bits from every file and folder below the folder
// open as `fd`, links never followed. The folder is owner-only already, so
// nobody else can change what lies in it meanwhile. Gives how many changed.
std::size_t makeContentOwnerOnly(int folderFd, int depth) {
    // Bounds the recursion, and with it the descriptors held open, since each level keeps its own
    // until the levels below return.
    if (depth > 16) return 0;
    // fdopendir takes over the descriptor it gets and closedir closes it, so the listing works on
    // a duplicate and the caller's folderFd stays open for the calls relative to it.
    const int listingFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listingFd < 0) return 0;
    DIR* listing = ::fdopendir(listingFd);
    if (!listing) {
        ::close(listingFd);
        return 0;
    }
    std::size_t changed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
        // Keeps the owner's bits and clears the rest, so 0644 becomes 0600 and 0755 becomes 0700.
        // An entry that cannot be changed is passed over and not counted.
        if ((info.st_mode & 077) != 0 && ::fchmodat(folderFd, entry->d_name, info.st_mode & 07700, 0) == 0) ++changed;
        if (S_ISDIR(info.st_mode)) {
            Descriptor inner(::openat(folderFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.valid()) changed += makeContentOwnerOnly(inner.get(), depth + 1);
        }
    }
    ::closedir(listing);
    return changed;
}

}  // namespace

std::expected<DataFolder::Prepared, platform::Error> DataFolder::prepare(const std::filesystem::path& folder) {
    const std::string named = "the data folder " + folder.string();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(Error::fromErrno(named));
        KESTRILO_TRY(create(folder));
    }
    // Checked and changed through one descriptor, so that what is checked is
    // what is changed.
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        // Saved at once, because the lstat below may overwrite errno. The link test comes first
        // since opening a link with these flags can also give ENOTDIR, which would be reported as
        // not a folder.
        const int reason = errno;
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return platform::fail(named + " is a link");
        if (reason == ENOTDIR) return platform::fail(named + " is not a folder");
        return std::unexpected(Error::fromErrno(named, reason));
    }
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::fromErrno(named));
    if (info.st_uid != ::geteuid()) return platform::fail(fmt::format("{} belongs to user {}", named, info.st_uid));

    Prepared prepared;
    // Compares the special bits and the owner's as well, so 01700 and 0500 are also set to 0700.
    if ((info.st_mode & 07777) != 0700) {
        if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(Error::fromErrno("make " + named + " owner-only"));
        // info was read before fchmod, so it still holds the former mode for the message.
        prepared.changes.push_back(
            fmt::format("data: made {} owner-only (it was {})", folder.string(), modeText(info.st_mode)));
    }
    if (const auto changed = makeContentOwnerOnly(fd.get(), 0); changed > 0)
        prepared.changes.push_back(fmt::format("data: made {} {} in {} owner-only", changed,
                                               changed == 1 ? "entry" : "entries", folder.string()));
    return prepared;
}

std::expected<void, platform::Error> DataFolder::prepareAndLog(const std::filesystem::path& folder) {
    logChanges(KESTRILO_TRY(prepare(folder)));
    return {};
}

void DataFolder::logChanges(const Prepared& prepared) {
    for (const auto& line : prepared.changes) Diag::log([&] { return line; });
}

// ---------------------------------------------------------------------------

DataFolderLock::DataFolderLock(std::filesystem::path folder) : folder_(std::move(folder)) {}

// Closing the descriptor gives up the lock; the file itself stays in the folder.
DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool DataFolderLock::tryTake() {
    if (held_) return true;
    const auto file = folder_ / fileName;
    if (fd_ < 0) {
        // There is no O_TRUNC, since opening must not wipe the id a current holder wrote.
        // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and
        // prolonging the lock.
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
        if (fd_ < 0) {
            error_ = Error::fromErrno("open " + file.string());
            return false;
        }
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means that someone else has the lock, which is an answer and not an error.
        // The descriptor stays open, so that holder can read the id and a later call can try
        // again.
        if (errno != EWOULDBLOCK) error_ = Error::fromErrno("lock " + file.string());
        return false;
    }
    held_ = true;
    error_.reset();
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first removes a longer earlier id: "99" written over "12345" would otherwise
    // leave digits behind. Failure is ignored, because the lock counts and the text merely
    // informs.
    if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
    return true;
}

std::optional<std::int32_t> DataFolderLock::holder() const {
    if (held_ || fd_ < 0) return std::nullopt;
    char text[32];
    const ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    std::int32_t pid = 0;
    const auto [end, code] = std::from_chars(text, text + got, pid);
    // Accepts a positive number that ends at a line break or at the end of the text: "123\n" gives
    // 123, while "123x", "0" and a number too large for 32 bits give nothing.
    if (code != std::errc() || end == text || pid <= 0 || (end != text + got && *end != '\n')) return std::nullopt;
    return pid;
}

}  // namespace kestrilo
