/*
 * Splits an address into scheme and host by hand, without decoding anything. The scheme scan is
 * shared: looksLikeAddress asks only whether it succeeds, while parse first checks length and
 * characters, then cuts the authority down to the host.
 */
#include "core/shell/Link.h"

namespace kestrilo {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower(c);
    return out;
}

// The length of the scheme before ":", or 0 when there is none.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    // "mailto:x" gives 6, while "a/b:c" stops at the slash and gives 0.
    return (i < text.size() && text[i] == ':') ? i : 0;
}

}  // namespace

bool Link::looksLikeAddress(std::string_view text) { return schemeLength(text) > 0; }

std::optional<Link> Link::parse(std::string_view text) {
    if (text.size() > maxLength) return std::nullopt;
    // A byte above 127 is refused whether char is signed (it is negative) or unsigned (it exceeds
    // '~').
    for (char c : text)
        if (c <= ' ' || c > '~') return std::nullopt;
    const auto length = schemeLength(text);
    if (length == 0) return std::nullopt;

    Link link;
    link.text = std::string(text);
    link.scheme = lowered(text.substr(0, length));
    auto rest = text.substr(length + 1);
    if (rest.starts_with("//")) {
        auto authority = rest.substr(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        // User information goes first, since it may hold a colon that the port search below would
        // take for its own.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        // A bracketed host contains colons itself, so it is cut at the bracket, which stays:
        // "[::1]:80" gives "[::1]".
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            authority = authority.substr(0, close + 1);
        } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
            const auto port = authority.substr(colon + 1);
            for (char c : port)
                if (!isDigit(c)) return std::nullopt;
            authority = authority.substr(0, colon);
        }
        link.host = lowered(authority);
    }
    return link;
}

}  // namespace kestrilo
