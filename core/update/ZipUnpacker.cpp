/*
 * Unpacks a zip archive into an existing staging folder with libarchive and stops at the first
 * entry that breaks a rule. For each entry, normalName() brings the name to one spelling,
 * components() splits it and openParent() walks to its folder from the open staging folder; the
 * folder, link or file is then made relative to that descriptor. Walking step by step means that a
 * link made by an earlier entry is met and refused where it stands.
 */
#include "core/update/ZipUnpacker.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/store/Descriptor.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t readBlock = 1 << 16;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Expects a name from normalName(), so that no part is empty and there is at least one: "a/b/c"
// gives a, b and c.
std::vector<std::string> components(std::string_view normal) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= normal.size()) {
        const std::size_t slash = std::min(normal.find('/', start), normal.size());
        parts.emplace_back(normal.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Looks at the name itself, as a stat that followed the link would report its target. A name that
// cannot be looked up counts as no link.
bool isLink(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The folder that will hold the entry's last component, with the folders on
// the way made where missing. Each step is opened without following a link,
// so that no entry lands anywhere but inside the tree being made.
std::expected<Descriptor, platform::Error> openParent(int root, const std::vector<std::string>& parts,
                                                      std::string_view name) {
    // A duplicate, so that current can move down the tree while the caller's root stays open for
    // the next entry.
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return std::unexpected(platform::Error::fromErrno("cannot open the staging folder"));
    // Stops before the last part: "a/b/c" walks through a and b, while a plain "c" gives the
    // staging folder itself.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        // EEXIST settles nothing yet, as a file or a link may bear the name: the open that follows
        // refuses the one through O_DIRECTORY and the other through O_NOFOLLOW.
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(platform::Error::fromErrno("cannot make a folder for " + quoted(name)));
        Descriptor next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (isLink(current.get(), part)) return platform::fail(quoted(name) + " below a link");
            return platform::fail(quoted(name) + " below a file");
        }
        current = std::move(next);
    }
    return current;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // One call may take fewer bytes than asked, so the rest is offered again. On failure errno
        // stays as write set it, for the caller's error.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// "./a//b/" loses its "." and its empty parts and gives "a/b", so that unpack() sees two spellings
// of one name as equal. A ".." is refused even where it would stay inside, as in "a/../b", and
// "./" is refused because nothing is left of it.
std::optional<std::string> ZipUnpacker::normalName(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string normal;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!normal.empty()) normal += '/';
        normal += part;
    }
    if (normal.empty()) return std::nullopt;
    return normal;
}

// A failure returns at once and leaves what was already written in staging; nothing here removes
// it. An archive that ends before its first entry succeeds with no entries.
std::expected<ZipUnpacker::Unpacked, platform::Error> ZipUnpacker::unpack(const fs::path& archivePath,
                                                                          const fs::path& staging,
                                                                          const Limits& limits) {
    const std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return platform::fail("no archive reader");
    archive* a = reader.get();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, archivePath.c_str(), readBlock) != ARCHIVE_OK)
        return platform::fail("not a zip archive");
    // O_NOFOLLOW refuses a staging folder that is itself a link. The descriptor stays open for the
    // whole run, so the path is not looked up again for each entry.
    const Descriptor root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return std::unexpected(platform::Error::fromErrno("cannot open " + staging.string()));

    Unpacked done;
    std::set<std::string, std::less<>> names;
    std::vector<char> buffer(readBlock);
    const std::string cap = "more than " + std::to_string(limits.bytes) + " bytes unpacked";
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        // A warning still yields a usable entry; failed and fatal do not. Before the first entry
        // that is taken as no zip archive at all, later as a broken one.
        if (status < ARCHIVE_WARN) {
            if (done.entries == 0) return platform::fail("not a zip archive");
            const char* why = archive_error_string(a);
            return platform::fail(std::string("a broken archive: ") + (why ? why : "unreadable"));
        }
        if (++done.entries > limits.entries)
            return platform::fail("more than " + std::to_string(limits.entries) + " entries");
        const char* raw = archive_entry_pathname(entry);
        // The first call gives null when libarchive cannot put the name into the current locale's
        // encoding; the UTF-8 form may still be there.
        if (!raw) raw = archive_entry_pathname_utf8(entry);
        if (!raw) return platform::fail("an entry without a name");
        const std::string_view given = raw;
        const auto name = normalName(given);
        if (!name) return platform::fail("the name " + quoted(given));
        // One name twice would write over the first, whichever way it is spelled.
        if (!names.insert(*name).second) return platform::fail("the name " + quoted(given) + " twice");
        if (archive_entry_is_encrypted(entry)) return platform::fail("an encrypted entry " + quoted(given));
        if (archive_entry_hardlink(entry)) return platform::fail("a hard link " + quoted(given));
        const mode_t mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID)) return platform::fail("a setuid or setgid file " + quoted(given));
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return platform::fail("a special file " + quoted(given));

        const auto parts = components(*name);
        auto parent = KESTRILO_TRY(openParent(root.get(), parts, given));
        const std::string& leaf = parts.back();
        // Covers names that differ as text but are one to the file system, such as "A" and "a" on
        // a volume that ignores case, and a file or link named like a folder already made for an
        // earlier entry.
        const std::string inTheWay = quoted(given) + " over another entry";

        if (type == AE_IFDIR) {
            // Made with 0755 and not the entry's own mode, so that a folder marked read-only does
            // not block the entries below it.
            if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0) {
                struct stat info {};
                // A folder made on the way to an earlier entry is this one.
                if (errno != EEXIST || ::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(info.st_mode))
                    return platform::fail(inTheWay);
            }
            continue;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !*target) return platform::fail("a link without a target " + quoted(given));
            // symlinkat never replaces what is there, and openParent() refuses a later entry below
            // this link.
            if (::symlinkat(target, parent.get(), leaf.c_str()) != 0) {
                if (errno == EEXIST) return platform::fail(inTheWay);
                return std::unexpected(platform::Error::fromErrno("cannot make the link " + quoted(given)));
            }
            continue;
        }

        // What the entry announces already past the cap goes no further; one
        // that announces nothing is held to the cap alone.
        const bool announces = archive_entry_size_is_set(entry) != 0;
        const auto announced = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Compared with what is left, as a sum could wrap. With a cap of 100 and 60 written, 40
        // passes and 41 does not.
        if (announces && announced > limits.bytes - done.bytes) return platform::fail(cap);
        // O_EXCL fails on an existing name, even a link, so nothing is overwritten. The mask keeps
        // the permission bits, the executable ones included, which the process's umask may still
        // narrow.
        const Descriptor file(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       mode & 0777));
        if (!file.valid()) {
            if (errno == EEXIST) return platform::fail(inTheWay);
            return std::unexpected(platform::Error::fromErrno("cannot write " + quoted(given)));
        }
        // Counts this entry alone, while done.bytes counts the whole archive. With 70000
        // announced, a first block of 65536 leaves 4464, and a next block of 5000 fails.
        std::uint64_t written = 0;
        for (;;) {
            const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
            if (got == 0) break;
            if (got < 0) {
                const char* why = archive_error_string(a);
                return platform::fail("a broken entry " + quoted(given) + ": " + (why ? why : "unreadable"));
            }
            const auto size = static_cast<std::uint64_t>(got);
            // Counted before a byte of it is written.
            if (announces && size > announced - written)
                return platform::fail(quoted(given) + " larger than the " + std::to_string(announced) +
                                       " bytes it announced");
            if (size > limits.bytes - done.bytes) return platform::fail(cap);
            if (!writeAll(file.get(), buffer.data(), static_cast<std::size_t>(got)))
                return std::unexpected(platform::Error::fromErrno("cannot write " + quoted(given)));
            // Both counts grow only by a size that passed the checks, so neither goes past its
            // limit and the subtractions above cannot wrap.
            written += size;
            done.bytes += size;
        }
    }
    return done;
}

}  // namespace kestrilo
