#pragma once
// The central directory of a zip archive, read before the archive is handed
// to the unpacking tool, so that an archive whose names, kinds of file or
// sizes would reach outside the staging folder (or fill the disk) is refused
// before a single file is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

class ZipDirectory {
public:
    struct Entry {
        std::string name;
        std::uint64_t size = 0;       // uncompressed, as announced
        std::optional<std::uint32_t> mode;  // Unix type and permission bits, when the archive has them
        bool operator==(const Entry&) const = default;
    };

    // The entries of a whole archive; an error text when it is not a zip
    // archive this program reads (zip64, several disks and a directory that
    // runs past the end are refused).
    [[nodiscard]] static std::expected<ZipDirectory, std::string> read(std::string_view archive);

    // Why unpacking it would be unsafe, or nothing: an empty, absolute or
    // ".." name, a name twice, a name with a backslash or a NUL, a setuid or setgid bit, a
    // device, pipe or socket, a name below a symbolic link of the archive,
    // more than `maxEntries` entries or more than `maxBytes` in all.
    [[nodiscard]] std::optional<std::string> problem(std::uint64_t maxBytes, std::size_t maxEntries) const;

    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace kestrilo
