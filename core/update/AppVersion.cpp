/*
 * Parses dotted version texts into numbers and compares them position by position. The comparison
 * parses both texts first, and a single bad piece makes the whole text no version, which in turn
 * makes the answer false.
 */
#include "core/update/AppVersion.h"

#include <algorithm>
#include <charconv>

namespace kestrilo::AppVersion {
namespace {

// Strips one sign, then insists on digits, so "+5" gives 5, "-0" gives 0, and "-3" and "+-3" give
// nothing.
std::optional<std::int64_t> piece(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // ASCII digits only: no second sign, no white space, no other digits.
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A run of digits too large for 64 bits is reported here as an error and not wrapped.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // "-0" is zero and so not negative.
    if (negative && value != 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<std::int64_t>> parts(std::string_view text) {
    std::vector<std::int64_t> numbers;
    for (;;) {
        const auto dot = text.find('.');
        // Without a dot, `dot` is npos and substr takes all that is left. After a trailing dot, as
        // in "1.", the next round meets an empty piece and fails.
        const auto value = piece(text.substr(0, dot));
        if (!value) return std::nullopt;
        numbers.push_back(*value);
        if (dot == std::string_view::npos) return numbers;
        text.remove_prefix(dot + 1);
    }
}

bool isNewer(std::string_view candidate, std::string_view current) {
    const auto a = parts(candidate);
    const auto b = parts(current);
    if (!a || !b) return false;
    const std::size_t length = std::max(a->size(), b->size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t x = i < a->size() ? (*a)[i] : 0;
        const std::int64_t y = i < b->size() ? (*b)[i] : 0;
        // The first difference decides, as numbers: 1.10 is newer than 1.9 because 10 > 9.
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace kestrilo::AppVersion
