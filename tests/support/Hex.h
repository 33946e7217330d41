#pragma once
// Byte lists written as hex text in tests: "11 01 00 1A" or "11-01-00-1A".
// Spaces, dashes and colons separate bytes and are otherwise ignored.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int pending = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9') nibble = c - '0';
        else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
        else if (c == ' ' || c == '-' || c == ':') {
            if (pending >= 0) throw std::invalid_argument("hex: odd digit in " + std::string(text));
            continue;
        } else {
            throw std::invalid_argument("hex: bad character in " + std::string(text));
        }
        if (pending < 0) {
            pending = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending << 4 | nibble));
            pending = -1;
        }
    }
    if (pending >= 0) throw std::invalid_argument("hex: odd digit in " + std::string(text));
    return out;
}

// The bytes padded with zeros to `length` (a full long report by default).
inline std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t length = 20) {
    if (bytes.size() < length) bytes.resize(length, 0);
    return bytes;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace kestrilo::test
