/*
 * Keeps one sign-in on disk, with the path as its only state, so each call looks at the file
 * afresh. Loading goes from bytes through the JSON parser to a session, and a failure at any stage
 * yields nothing. Saving goes the other way and ends in a uniquely named temporary file that is
 * filled, flushed and renamed over the old one, so a reader finds either the old content or the
 * new.
 */
#include "core/account/SessionFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"

namespace kestrilo {
namespace {

// A version-4 UUID in upper case, from the system's random source.
std::optional<std::string> randomUUID() {
    std::array<unsigned char, 16> b{};
    for (std::size_t got = 0; got < b.size();) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop carries on
        // from `got` until all 16 are there.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    // Sets the version and variant bits and leaves the others random: 0xAB in byte 6 becomes 0x4B,
    // 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

// Reads errno, so call it right after the failed call, before a close or unlink can overwrite it.
std::string systemReason(std::string_view operation, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", operation, path.string(), std::strerror(errno));
}

}  // namespace

bool SessionFile::exists() const {
    // lstat does not follow links, so a symbolic link with a missing target still counts as
    // existing.
    struct stat info {};
    return ::lstat(url.c_str(), &info) == 0;
}

std::optional<std::string> SessionFile::loadData() const {
    auto bytes = FileSystem::readFile(url);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<AccountSession> SessionFile::load() const {
    auto bytes = loadData();
    if (!bytes) return std::nullopt;
    auto tree = json::parse(*bytes, json::ParseLimits{64, 1u << 20});
    if (!tree) return std::nullopt;
    auto session = AccountSession::fromJSON(*tree);
    if (!session) return std::nullopt;
    return std::move(*session);
}

bool SessionFile::save(const AccountSession& session) const {
    auto text = json::write(session.toJSON(), json::Layout::Compact);
    if (!text) return false;
    return saveData(*text);
}

bool SessionFile::saveData(std::string_view bytes) const {
    const std::filesystem::path folder = url.parent_path();
    std::filesystem::path temporary;
    // Shared exit for failures. It unlinks whatever `temporary` names, so that path may be set
    // only while it stands for a file of this call.
    auto fail = [&](std::string reason) {
        if (!temporary.empty()) ::unlink(temporary.c_str());
        Diag::log([&] { return "account: SESSION SAVE FAILED " + reason; });
        return false;
    };

    // The folder may have been made by another store, with the usual mode:
    // it is made owner-only on every write, not only when it is created here.
    if (auto made = FileSystem::createDirectories(folder); !made) return fail(made.error().message);
    if (::chmod(folder.c_str(), 0700) != 0) return fail(systemReason("chmod", folder));
    FileSystem::removeLeftoverTemporariesOf(url);
    auto uuid = randomUUID();
    if (!uuid) return fail("no random name for the temporary file");
    // In the same folder as the target, because rename cannot cross file systems.
    temporary = folder / ("." + url.filename().string() + "." + *uuid);
    // O_EXCL refuses a name that is already taken, so success means this call created the file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string reason = systemReason("create", temporary);
        temporary.clear();  // not ours: never remove a file we did not create
        return fail(reason);
    }
    // Held while the temporary name exists: a later save tells a leftover of a
    // killed writer from a file still being written by this lock.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    // For failures once the descriptor is open. The reason is built by the caller before close
    // runs and can change errno.
    auto failClosing = [&](std::string reason) {
        ::close(fd);
        return fail(std::move(reason));
    };
    // write may take only part: if 300 of 500 bytes go out, the view shrinks to the last 200 and
    // the loop goes round again.
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return failClosing(systemReason("write", temporary));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Flushed before the rename; otherwise a power cut could leave the final name on a file whose
    // data never reached the disk.
    if (::fsync(fd) != 0) return failClosing(systemReason("write", temporary));
    if (::rename(temporary.c_str(), url.c_str()) != 0) return failClosing(systemReason("rename", url));
    ::close(fd);
    // The rename changes the folder, not the file, so the fsync above does not cover it.
    FileSystem::syncFolder(folder);
    return true;
}

void SessionFile::remove() const { ::unlink(url.c_str()); }

}  // namespace kestrilo
