/*
 * Parses the list of entries near the end of a zip archive held in memory and judges it without
 * unpacking anything. read() searches backwards for the end record, takes the directory's place
 * and entry count from it and walks the entries, checking bounds before it reads; problem() then
 * returns the first reason to refuse them. It makes two passes, since a link may stand after the
 * entries below it.
 */
#include "core/update/ZipDirectory.h"

#include <sys/stat.h>

#include <set>

namespace kestrilo {
namespace {

// Bytes 34 12 give 0x1234. The cast through unsigned char keeps a byte such as 0x80 from being
// widened with its sign, which would set all the higher bits. The range is not checked here: the
// caller makes sure of it, and count is at most 4.
std::uint32_t little(std::string_view bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t entrySignature = 0x02014b50;
constexpr std::size_t endSize = 22;
constexpr std::size_t entrySize = 46;
constexpr std::uint8_t unixSystem = 3;

}  // namespace

std::expected<ZipDirectory, std::string> ZipDirectory::read(std::string_view archive) {
    if (archive.size() < endSize) return std::unexpected("not a zip archive");
    // The end record is the last one whose comment reaches exactly to the end.
    std::optional<std::size_t> end;
    // An archive comment has at most 0xffff bytes, which bounds the search: 100000 bytes are
    // searched from 99978 down to 34443, both included.
    const std::size_t lowest = archive.size() > endSize + 0xffff ? archive.size() - endSize - 0xffff : 0;
    // The comparison comes before the count down, so position 0 is tried too and the unsigned
    // index is never used after wrapping.
    for (std::size_t at = archive.size() - endSize + 1; at-- > lowest;) {
        if (little(archive, at, 4) == endSignature && at + endSize + little(archive, at + 20, 2) == archive.size()) {
            end = at;
            break;
        }
    }
    if (!end) return std::unexpected("not a zip archive");
    const std::uint32_t disk = little(archive, *end + 4, 2);
    const std::uint32_t directoryDisk = little(archive, *end + 6, 2);
    const std::uint32_t onDisk = little(archive, *end + 8, 2);
    const std::uint32_t count = little(archive, *end + 10, 2);
    const std::uint32_t length = little(archive, *end + 12, 4);
    const std::uint32_t offset = little(archive, *end + 16, 4);
    if (count == 0xffff || length == 0xffffffff || offset == 0xffffffff) return std::unexpected("a zip64 archive");
    if (disk != 0 || directoryDisk != 0 || onDisk != count) return std::unexpected("an archive of several disks");
    // Added in 64 bits, as 0xfffffff0 + 0x20 would wrap to 0x10 in 32 and pass. After this,
    // whatever lies below stop lies within the archive.
    if (static_cast<std::uint64_t>(offset) + length > *end) return std::unexpected("a directory past the end");

    ZipDirectory directory;
    std::size_t at = offset;
    const std::size_t stop = static_cast<std::size_t>(offset) + length;
    for (std::uint32_t n = 0; n < count; ++n) {
        // The fixed 46 bytes have to fit before a field is read; the variable lengths are checked
        // through next.
        if (at + entrySize > stop || little(archive, at, 4) != entrySignature)
            return std::unexpected("a broken directory entry");
        const auto system = static_cast<std::uint8_t>(little(archive, at + 5, 1));
        const std::uint32_t size = little(archive, at + 24, 4);
        const std::uint32_t nameLength = little(archive, at + 28, 2);
        const std::uint32_t extraLength = little(archive, at + 30, 2);
        const std::uint32_t commentLength = little(archive, at + 32, 2);
        const std::uint32_t external = little(archive, at + 38, 4);
        const std::size_t next = at + entrySize + nameLength + extraLength + commentLength;
        if (next > stop) return std::unexpected("a broken directory entry");
        if (size == 0xffffffff) return std::unexpected("a zip64 archive");
        Entry entry{std::string(archive.substr(at + entrySize, nameLength)), size, std::nullopt};
        // The upper 16 bits are a Unix mode only for an entry made on a Unix system: 0x81a40000
        // gives octal 100644, a regular file.
        if (system == unixSystem && (external >> 16) != 0) entry.mode = external >> 16;
        directory.entries_.push_back(std::move(entry));
        at = next;
    }
    return directory;
}

std::optional<std::string> ZipDirectory::problem(std::uint64_t maxBytes, std::size_t maxEntries) const {
    if (entries_.size() > maxEntries) return std::to_string(entries_.size()) + " entries";
    std::uint64_t total = 0;
    // The archive's own links, wherever they stand in it: the tool may write
    // a file through a link that it made before, whatever the order.
    std::set<std::string, std::less<>> links;
    for (const auto& entry : entries_) {
        if (entry.mode && (*entry.mode & S_IFMT) == S_IFLNK) {
            // A link named "a/" is kept as "a", the form in which folder prefixes are looked up in
            // the second pass.
            std::string_view link = entry.name;
            while (link.ends_with('/')) link.remove_suffix(1);
            links.emplace(link);
        }
    }
    std::set<std::string_view> names;
    for (const auto& entry : entries_) {
        const std::string_view name = entry.name;
        // A second entry of one name would be written over the first, or make
        // the tool ask what to do.
        if (!names.insert(name).second) return "the name \"" + entry.name + "\" twice";
        if (name.empty() || name.front() == '/') return "the name \"" + entry.name + "\"";
        if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
            return "the name \"" + entry.name + "\"";
        std::size_t start = 0;
        // For "a/b" the first round looks up the prefix "a" among the links; the second sees "b",
        // which reaches the end of the name and is not looked up, so that a link may be an entry
        // itself.
        while (start <= name.size()) {
            const std::size_t slash = std::min(name.find('/', start), name.size());
            const std::string_view component = name.substr(start, slash - start);
            if (component == "..") return "the name \"" + entry.name + "\"";
            // Every folder on the way must not be a link of the archive itself.
            if (slash < name.size() && links.contains(name.substr(0, slash)))
                return "\"" + entry.name + "\" below a link";
            start = slash + 1;
        }
        if (entry.mode) {
            const std::uint32_t mode = *entry.mode;
            if (mode & (S_ISUID | S_ISGID)) return "a setuid or setgid file \"" + entry.name + "\"";
            const std::uint32_t type = mode & S_IFMT;
            // Type 0 is a mode with permission bits but no kind of file, such as octal 644, and
            // passes.
            if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
                return "a special file \"" + entry.name + "\"";
        }
        // read() lets through fewer than 0xffff entries, each under 4 GiB, so the sum cannot wrap.
        // A total of exactly maxBytes passes.
        total += entry.size;
        if (total > maxBytes) return "more than " + std::to_string(maxBytes) + " bytes unpacked";
    }
    return std::nullopt;
}

}  // namespace kestrilo
