#pragma once
// Reads typed values off the front of one fuzz input, so that a single byte
// string drives a whole scenario. Past the end every read gives zero; the same
// bytes always give the same values, in the replay build as under libFuzzer.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <bit>
#include <span>

namespace kestrilo::fuzz {

class FuzzInput {
public:
    explicit FuzzInput(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    [[nodiscard]] bool empty() const { return rest_.empty(); }
    [[nodiscard]] std::size_t remaining() const { return rest_.size(); }

    // Little-endian; the missing high bytes of a short tail are zero.
    template <std::integral T>
    [[nodiscard]] T take() {
        using U = std::make_unsigned_t<T>;
        U value = 0;
        for (std::size_t i = 0; i < sizeof(T) && !rest_.empty(); ++i) {
            value = static_cast<U>(value | static_cast<U>(static_cast<U>(rest_.front()) << (8 * i)));
            rest_ = rest_.subspan(1);
        }
        return static_cast<T>(value);
    }

    [[nodiscard]] bool takeBool() { return (take<std::uint8_t>() & 1) != 0; }

    // Any bit pattern, NaNs and infinities included.
    [[nodiscard]] float takeFloat() { return std::bit_cast<float>(take<std::uint32_t>()); }
    [[nodiscard]] double takeDouble() { return std::bit_cast<double>(take<std::uint64_t>()); }

    // The next `count` bytes, or fewer at the end.
    [[nodiscard]] std::span<const std::uint8_t> takeBytes(std::size_t count) {
        const auto n = count < rest_.size() ? count : rest_.size();
        const auto out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return out;
    }

    [[nodiscard]] std::span<const std::uint8_t> takeRest() { return takeBytes(rest_.size()); }

private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace kestrilo::fuzz
