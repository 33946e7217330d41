/*
 * Collects entries and turns them into one zip archive held in a string. The adding methods return
 * the writer, so calls can be chained. bytes() goes through the entries once, writing each local
 * header and its data to the output and the matching directory record to a second string, which
 * follows the last entry and is closed by the end record. Names, modes and announced sizes go in
 * unchecked, and the writer itself stays unchanged, so more entries can be added afterwards.
 */
#pragma once
// Writes zip archives byte by byte (stored, or deflated with zlib), so that a
// test can make the archives a careful unpacker must refuse: names with "..",
// absolute names, links, setuid files, devices, and sizes that lie.

#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::testing {

class ZipWriter {
public:
    struct Entry {
        std::string name;
        std::string data;
        // A whole Unix mode: the file type bits as well as the permissions.
        std::uint32_t mode = S_IFREG | 0644;
        std::optional<std::uint32_t> announcedSize;  // what the directory claims; the data's size unless set
        bool deflated = false;
    };

    ZipWriter& add(Entry entry) {
        entries_.push_back(std::move(entry));
        return *this;
    }
    // Permissions are combined with the type as given, so 04755 makes a setuid file.
    ZipWriter& file(std::string name, std::string data, std::uint32_t permissions = 0644) {
        return add({std::move(name), std::move(data), S_IFREG | permissions, std::nullopt});
    }
    // The name is used as it stands; a trailing slash is up to the caller.
    ZipWriter& folder(std::string name) { return add({std::move(name), "", S_IFDIR | 0755, std::nullopt}); }
    // A deflated file that announces `announced` bytes, whatever it inflates to.
    ZipWriter& deflated(std::string name, std::string data, std::optional<std::uint32_t> announced = std::nullopt) {
        return add({std::move(name), std::move(data), S_IFREG | 0644, announced, true});
    }
    // The target is stored as the entry's data, as Unix zip tools hold symbolic links.
    ZipWriter& link(std::string name, std::string target) {
        return add({std::move(name), std::move(target), S_IFLNK | 0777, std::nullopt});
    }

    [[nodiscard]] std::string bytes() const {
        std::string out;
        std::string directory;
        for (const auto& e : entries_) {
            // Taken before the local header is written, since the directory record must point at
            // it. After a first stored entry "a" holding "hi", the second starts at 30 + 1 + 2 =
            // 33.
            const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
            // Over the original data, also when the payload is deflated.
            const std::uint32_t crc = crc32(e.data);
            const std::string payload = e.deflated ? deflate(e.data) : e.data;
            const std::uint16_t method = e.deflated ? 8 : 0;
            const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
            // Only this size can lie. `size` always counts the real payload, so a reader still
            // finds where the entry's data ends.
            const std::uint32_t announced = e.announcedSize.value_or(static_cast<std::uint32_t>(e.data.size()));
            // Written low byte first, this gives "PK" and the bytes 3 and 4.
            put32(out, 0x04034b50);
            put16(out, e.deflated ? 20 : 10);  // version needed
            put16(out, 0);   // flags
            put16(out, method);
            put16(out, 0);   // time
            // Zero would not do here, as month and day count from 1: 1 << 5 | 1 is 0x21.
            put16(out, 0x21);  // date: 1980-01-01
            put32(out, crc);
            put32(out, size);
            put32(out, announced);
            put16(out, static_cast<std::uint16_t>(e.name.size()));
            put16(out, 0);
            out += e.name;
            out += payload;

            put32(directory, 0x02014b50);
            // The Unix mark in the high byte tells readers to look for a mode in the external
            // attributes below.
            put16(directory, 0x031e);  // made by Unix, version 3.0
            put16(directory, e.deflated ? 20 : 10);
            put16(directory, 0);
            put16(directory, method);
            put16(directory, 0);
            put16(directory, 0x21);
            put32(directory, crc);
            put32(directory, size);
            put32(directory, announced);
            put16(directory, static_cast<std::uint16_t>(e.name.size()));
            put16(directory, 0);  // extra
            put16(directory, 0);  // comment
            put16(directory, 0);  // disk
            put16(directory, 0);  // internal attributes
            // The mode fills the upper half, and 0x10 is the DOS directory flag. A folder with
            // mode 040755 (0x41ed) becomes 0x41ed0010.
            put32(directory, e.mode << 16 | ((e.mode & S_IFMT) == S_IFDIR ? 0x10 : 0));
            put32(directory, offset);
            directory += e.name;
        }
        // The end record needs the directory's offset, so it is noted before the directory is
        // appended.
        const std::uint32_t start = static_cast<std::uint32_t>(out.size());
        out += directory;
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        // The entry count goes in twice: for this disk and for the whole archive.
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put32(out, static_cast<std::uint32_t>(directory.size()));
        put32(out, start);
        put16(out, 0);
        return out;
    }

private:
    // Raw deflate (no zlib header), as zip holds it.
    static std::string deflate(std::string_view data) {
        z_stream stream{};
        // Negative window bits make zlib leave out its header and checksum.
        deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        // The bound needs the initialised stream. With that much room, one Z_FINISH call
        // completes, and the resize below cuts the string to what was written.
        std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        ::deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    }
    // Low byte first, as zip wants: 0x031e becomes 1e 03.
    static void put16(std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    }
    static void put32(std::string& out, std::uint32_t v) {
        put16(out, static_cast<std::uint16_t>(v & 0xffff));
        put16(out, static_cast<std::uint16_t>(v >> 16));
    }
    static std::uint32_t crc32(std::string_view data) {
        // Built on the first call and kept: entry i is the remainder of the byte i after eight
        // shift steps.
        static const auto table = [] {
            std::array<std::uint32_t, 256> t{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        std::uint32_t c = 0xffffffffu;
        for (const char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xff] ^ (c >> 8);
        // Start value and final inversion cancel out for empty data, giving 0.
        return c ^ 0xffffffffu;
    }

    std::vector<Entry> entries_;
};

}  // namespace kestrilo::testing
