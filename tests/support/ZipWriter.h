#pragma once
// Writes zip archives byte by byte (stored, no compression), so that a test
// can make the archives a careful unpacker must refuse: names with "..",
// absolute names, links, setuid files, devices, and sizes that lie.

#include <sys/stat.h>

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
        std::uint32_t mode = S_IFREG | 0644;
        std::optional<std::uint32_t> announcedSize;  // what the directory claims; the data's size unless set
    };

    ZipWriter& add(Entry entry) {
        entries_.push_back(std::move(entry));
        return *this;
    }
    ZipWriter& file(std::string name, std::string data, std::uint32_t permissions = 0644) {
        return add({std::move(name), std::move(data), S_IFREG | permissions, std::nullopt});
    }
    ZipWriter& folder(std::string name) { return add({std::move(name), "", S_IFDIR | 0755, std::nullopt}); }
    ZipWriter& link(std::string name, std::string target) {
        return add({std::move(name), std::move(target), S_IFLNK | 0777, std::nullopt});
    }

    [[nodiscard]] std::string bytes() const {
        std::string out;
        std::string directory;
        for (const auto& e : entries_) {
            const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
            const std::uint32_t crc = crc32(e.data);
            const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
            const std::uint32_t announced = e.announcedSize.value_or(size);
            put32(out, 0x04034b50);
            put16(out, 10);  // version needed
            put16(out, 0);   // flags
            put16(out, 0);   // stored
            put16(out, 0);   // time
            put16(out, 0x21);  // date: 1980-01-01
            put32(out, crc);
            put32(out, size);
            put32(out, announced);
            put16(out, static_cast<std::uint16_t>(e.name.size()));
            put16(out, 0);
            out += e.name;
            out += e.data;

            put32(directory, 0x02014b50);
            put16(directory, 0x031e);  // made by Unix, version 3.0
            put16(directory, 10);
            put16(directory, 0);
            put16(directory, 0);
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
            put32(directory, e.mode << 16 | ((e.mode & S_IFMT) == S_IFDIR ? 0x10 : 0));
            put32(directory, offset);
            directory += e.name;
        }
        const std::uint32_t start = static_cast<std::uint32_t>(out.size());
        out += directory;
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put16(out, static_cast<std::uint16_t>(entries_.size()));
        put32(out, static_cast<std::uint32_t>(directory.size()));
        put32(out, start);
        put16(out, 0);
        return out;
    }

private:
    static void put16(std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    }
    static void put32(std::string& out, std::uint32_t v) {
        put16(out, static_cast<std::uint16_t>(v & 0xffff));
        put16(out, static_cast<std::uint16_t>(v >> 16));
    }
    static std::uint32_t crc32(std::string_view data) {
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
        return c ^ 0xffffffffu;
    }

    std::vector<Entry> entries_;
};

}  // namespace kestrilo::testing
