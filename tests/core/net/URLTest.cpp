/*
 * Checks URL parsing, the resolving of relative references, query text and the comparison of
 * origins. Each test starts from URL::parse, which gives no value for a malformed address, and
 * then asks the parsed URL for its parts or for a new address.
 */
#include "core/net/URL.h"

#include <gtest/gtest.h>

namespace kestrilo {
namespace {

TEST(URL, ParsesTheGenericSyntaxAndRefusesWhatIsNotAnAddress) {
    struct Case {
        const char* text;
        bool valid;
        // Null in a valid row means that the address has no scheme; refused rows are not read past
        // the valid flag.
        const char* scheme;
        const char* host;
        int port;  // -1: none
        const char* path;
    };
    // The scheme is lower-cased but the host keeps its case, and an IPv6 host keeps its brackets.
    // Empty text is valid, as a reference with nothing in it. Port 99999 is refused because a port
    // ends at 65535, and "%zz" because two hex digits must follow the percent sign.
    const Case cases[] = {
        {"http://127.0.0.1:8080/base?q=1#f", true, "http", "127.0.0.1", 8080, "/base"},
        {"HTTPS://Example.COM", true, "https", "Example.COM", -1, ""},
        {"http://[::1]:9/x", true, "http", "[::1]", 9, "/x"},
        {"/api/settings", true, nullptr, "", -1, "/api/settings"},
        {"file:///etc/passwd", true, "file", "", -1, "/etc/passwd"},
        {"", true, nullptr, "", -1, ""},
        {"http://host:99999/", false, nullptr, nullptr, 0, nullptr},
        {"http://host:12a/", false, nullptr, nullptr, 0, nullptr},
        {"http://exa mple.com/", false, nullptr, nullptr, 0, nullptr},
        {"http://host/a%zz", false, nullptr, nullptr, 0, nullptr},
        {"1http://host/", false, nullptr, nullptr, 0, nullptr},
        {":no-scheme", false, nullptr, nullptr, 0, nullptr},
        {"http://host/\r\nInjected: yes", false, nullptr, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        auto url = URL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme(), c.scheme ? std::optional<std::string>(c.scheme) : std::nullopt) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port < 0 ? std::nullopt : std::optional<std::uint16_t>(c.port)) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
    }
}

TEST(URL, ResolvesReferencesAsTheStandardSays) {
    auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    // A relative path replaces the last segment "d;p", so "g" gives /b/c/g. Extra ".." steps stop
    // at the root: "../../../g" gives /g. A reference of only a fragment, or an empty one, keeps
    // the base's path and query, while "?y" replaces the query.
    const std::pair<const char*, const char*> cases[] = {
        {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},     {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},          {"//g", "http://g"},           {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
        {"../g", "http://a/b/g"},      {"../../../g", "http://a/g"},  {"/./g", "http://a/g"},
        {"g/../h", "http://a/b/c/h"},  {"https://other/x", "https://other/x"},
    };
    for (const auto& [reference, expected] : cases) {
        auto parsed = URL::parse(reference);
        ASSERT_TRUE(parsed) << reference;
        EXPECT_EQ(parsed->resolved(*base).text(), expected) << reference;
    }
}

TEST(URL, QueryItemsRoundTripThroughPercentEncoding) {
    std::vector<std::pair<std::string, std::string>> items{{"client", "desktop"}, {"challenge", "a+b/c=d&e f"}};
    auto url = URL::parse("http://h/p?" + URL::queryText(items));
    ASSERT_TRUE(url);
    // Plus, slash, equals and ampersand are escaped so that they cannot be taken for separators,
    // and a space becomes %20.
    EXPECT_EQ(*url->query(), "client=desktop&challenge=a%2Bb%2Fc%3Dd%26e%20f");
    EXPECT_EQ(url->queryItems(), items);
    // A name without an equals sign reads the same as one with an empty value.
    EXPECT_EQ(URL::parse("/cb?code&x=")->queryItems(),
              (std::vector<std::pair<std::string, std::string>>{{"code", ""}, {"x", ""}}));
}

TEST(URL, SameOriginComparesSchemeHostAndEffectivePort) {
    // Both results are used unchecked, so the texts given here must be valid addresses.
    auto same = [](const char* a, const char* b) { return URL::parse(a)->sameOrigin(*URL::parse(b)); };
    // A missing port stands for the scheme's default, 443 for https and 80 for http, and the host
    // is compared without regard to case.
    EXPECT_TRUE(same("https://Host.example/a", "https://host.example:443/b"));
    EXPECT_TRUE(same("http://h/a", "http://h:80/"));
    EXPECT_FALSE(same("http://h/a", "https://h/a"));
    EXPECT_FALSE(same("http://h:8080/", "http://h:8081/"));
    EXPECT_FALSE(same("http://h/", "http://g/"));
}

}  // namespace
}  // namespace kestrilo
