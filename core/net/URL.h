#pragma once
// An address in the generic syntax of URIs (RFC 3986): scheme, authority,
// path, query and fragment, each kept exactly as written (percent-encoding
// untouched). Parsing checks the syntax strictly enough that what passes can
// be handed to the network as is; resolving follows the standard's
// reference-resolution algorithm.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrilo {

class URL {
public:
    // An absolute or relative reference. Nothing when the text is not a
    // valid reference (spaces, control characters, a bad percent escape, a
    // bad port, a scheme of bad characters).
    static std::optional<URL> parse(std::string_view text);

    // The reference resolved against `base` (which must have a scheme) and
    // made absolute, dot segments removed.
    [[nodiscard]] URL resolved(const URL& base) const;

    [[nodiscard]] bool hasScheme() const { return scheme_.has_value(); }
    // Lower-cased, as schemes compare without regard to case.
    [[nodiscard]] const std::optional<std::string>& scheme() const { return scheme_; }
    [[nodiscard]] bool hasAuthority() const { return authority_.has_value(); }
    // The host as written (an IPv6 literal with its brackets); empty without an authority.
    [[nodiscard]] std::string host() const;
    [[nodiscard]] std::optional<std::uint16_t> port() const;
    // The port named, else the scheme's usual one (443 for https, 80 for http).
    [[nodiscard]] std::optional<std::uint16_t> effectivePort() const;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

    void setQuery(std::optional<std::string> query) { query_ = std::move(query); }

    // The query's items in order, names and values percent-decoded ("+" stays
    // a plus). An item without "=" has an empty value.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> queryItems() const;
    // A query text of these items, each name and value percent-encoded.
    static std::string queryText(const std::vector<std::pair<std::string, std::string>>& items);

    // Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
    static std::string percentEncoded(std::string_view text);
    // %XX escapes decoded; a malformed escape is kept as written.
    static std::string percentDecoded(std::string_view text);

    // The whole reference as text.
    [[nodiscard]] std::string text() const;

    // Scheme, host (lower-cased) and effective port are the same.
    [[nodiscard]] bool sameOrigin(const URL& other) const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    std::optional<std::string> scheme_;
    std::optional<std::string> authority_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace kestrilo
