/*
 * Splits an address into its parts, checks the characters of each, joins a relative reference to a
 * base, and reads or writes query text. Parsing stores the parts undecoded, so text can put the
 * reference together again, apart from the case of the scheme. The authority is kept whole: host
 * and port split it afresh on each call, with the same routine that parsing used to check it.
 */
#include "core/net/URL.h"

#include <charconv>

namespace kestrilo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// Every character is one of `extra`, unreserved, a sub-delimiter or part of
// a well-formed percent escape. Bytes of 0x80 and above (UTF-8 that a user
// typed) are refused as well: an address handed to the network is ASCII.
bool validPart(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two more characters: for "%4" at index 0, 2 >= 2 refuses it before
            // text[i + 2] is looked at.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string in(input);
    std::string out;
    // Each round drops a leading piece of in or moves it to out. "/a/b/../c" first fills out to
    // "/a/b", then "/../c" takes "/b" off again and leaves "/c", giving "/a/c".
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            // Only two characters go, so the slash that begins the next segment stays: "/./x"
            // becomes "/x".
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // A leading slash belongs to the segment being moved, so the search starts after it;
            // otherwise next would be 0, nothing would be erased and the loop would not end.
            std::size_t start = in.front() == '/' ? 1 : 0;
            std::size_t next = in.find('/', start);
            if (next == std::string::npos) next = in.size();
            out.append(in, 0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// an authority but an empty path needs the slash added, or the two would run together.
std::string merge(const URL& base, const std::string& path) {
    if (base.hasAuthority() && base.path().empty()) return "/" + path;
    auto slash = base.path().rfind('/');
    if (slash == std::string::npos) return path;
    return base.path().substr(0, slash + 1) + path;
}

// Splits an authority into host and port texts; false when malformed.
bool splitAuthority(std::string_view authority, std::string_view& host, std::string_view& port) {
    auto at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (at != std::string_view::npos && !validPart(authority.substr(0, at), ":")) return false;
    // A bracketed host is handled apart because its own colons would be mistaken for the one
    // before the port: "[::1]:80" gives host "[::1]" and port "80".
    if (hostPort.starts_with("[")) {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        host = hostPort.substr(0, close + 1);
        std::string_view inside = host.substr(1, host.size() - 2);
        for (char c : inside)
            if (!isHex(c) && c != ':' && c != '.') return false;
        std::string_view rest = hostPort.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        port = rest.empty() ? std::string_view() : rest.substr(1);
    } else {
        auto colon = hostPort.rfind(':');
        host = colon == std::string_view::npos ? hostPort : hostPort.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon + 1);
        if (!validPart(host, "")) return false;
    }
    for (char c : port)
        if (!isDigit(c)) return false;
    // Five digits fit an unsigned, so the conversion below cannot overflow before the range check:
    // 65535 passes, 65536 does not. A colon with no digits after it counts as no port.
    if (port.size() > 5) return false;
    if (!port.empty()) {
        unsigned value = 0;
        std::from_chars(port.data(), port.data() + port.size(), value);
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    URL url;
    std::string_view rest = text;

    // A scheme is letters, digits, "+", "-", "." after a letter, ended by ":"
    // before any "/", "?" or "#".
    auto colon = rest.find(':');
    auto delimiter = rest.find_first_of("/?#");
    // A colon after the first "/", "?" or "#" is ordinary text: "a/b:c" has no scheme, while
    // "a:b/c" has scheme "a".
    if (colon != std::string_view::npos && colon > 0 && (delimiter == std::string_view::npos || colon < delimiter)) {
        std::string_view scheme = rest.substr(0, colon);
        if (!isAlpha(scheme.front())) return std::nullopt;
        for (char c : scheme)
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme_ = lowerAscii(scheme);
        rest.remove_prefix(colon + 1);
    } else if (colon == 0) {
        return std::nullopt;
    }

    // The fragment is cut off first because it may itself contain "?": "p#a?b" is path "p" and
    // fragment "a?b", with no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!validPart(fragment, ":@/?")) return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!validPart(query, ":@/?")) return std::nullopt;
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }
    // With query and fragment gone, the authority runs to the next slash or to the end; that slash
    // stays with the path, which after an authority is therefore empty or begins with "/".
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        std::string_view host, port;
        if (!splitAuthority(authority, host, port)) return std::nullopt;
        url.authority_ = std::string(authority);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!validPart(rest, ":@/")) return std::nullopt;
    // Without a scheme, a first segment with a colon would read as one.
    if (!url.scheme_ && !url.authority_) {
        auto firstSlash = rest.find('/');
        if (rest.substr(0, firstSlash).find(':') != std::string_view::npos) return std::nullopt;
    }
    url.path_ = std::string(rest);
    return url;
}

URL URL::resolved(const URL& base) const {
    URL target;
    if (scheme_) {
        target = *this;
        target.path_ = removeDotSegments(path_);
        return target;
    }
    target.scheme_ = base.scheme_;
    if (authority_) {
        target.authority_ = authority_;
        target.path_ = removeDotSegments(path_);
        target.query_ = query_;
    } else {
        target.authority_ = base.authority_;
        // Only an empty path can inherit the query: against a base of "/a?x", "#f" gives "/a?x#f",
        // "?y" gives "/a?y" and "b" gives "/b".
        if (path_.empty()) {
            target.path_ = base.path_;
            target.query_ = query_ ? query_ : base.query_;
        } else {
            target.path_ = removeDotSegments(path_.front() == '/' ? path_ : merge(base, path_));
            target.query_ = query_;
        }
    }
    target.fragment_ = fragment_;
    return target;
}

std::string URL::host() const {
    if (!authority_) return {};
    std::string_view host, port;
    if (!splitAuthority(*authority_, host, port)) return {};
    return std::string(host);
}

std::optional<std::uint16_t> URL::port() const {
    if (!authority_) return std::nullopt;
    std::string_view host, port;
    if (!splitAuthority(*authority_, host, port) || port.empty()) return std::nullopt;
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    // The cast loses nothing, as splitAuthority has refused values above 65535.
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> URL::effectivePort() const {
    if (auto named = port()) return named;
    if (scheme_ == "https") return 443;
    if (scheme_ == "http") return 80;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> URL::queryItems() const {
    std::vector<std::pair<std::string, std::string>> items;
    if (!query_ || query_->empty()) return items;
    std::string_view rest = *query_;
    while (true) {
        auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        // Only the first "=" separates, so "a=b=c" is name "a" with value "b=c". Splitting comes
        // before decoding, so an escaped "&" or "=" stays part of its name or value.
        auto eq = item.find('=');
        if (eq == std::string_view::npos)
            items.emplace_back(percentDecoded(item), std::string());
        else
            items.emplace_back(percentDecoded(item.substr(0, eq)), percentDecoded(item.substr(eq + 1)));
        // Leaving after the last item, not when rest is empty, keeps a trailing "&" as one more
        // item with empty name and value.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return items;
}

std::string URL::queryText(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += percentEncoded(name);
        out += '=';
        out += percentEncoded(value);
    }
    return out;
}

std::string URL::percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            // A plain char may be negative and would then index outside the table; as unsigned,
            // byte 0xE9 gives 14 and 9, written "%E9".
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

std::string URL::percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            unsigned value = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            out += static_cast<char>(value);
            // Skipping the two digits means text is decoded once: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string URL::text() const {
    std::string out;
    if (scheme_) out += *scheme_ + ":";
    if (authority_) out += "//" + *authority_;
    out += path_;
    // A query that is present but empty still writes its "?", so "p?" and "p" stay distinct.
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

bool URL::sameOrigin(const URL& other) const {
    // The scheme is compared as it stands because parse stored it in lower case. Under https, a
    // host with port 443 named matches the same host without a port; user part, path and query
    // play no role.
    return scheme_ == other.scheme_ && lowerAscii(host()) == lowerAscii(other.host()) &&
           effectivePort() == other.effectivePort();
}

}  // namespace kestrilo
