#include "core/shell/Link.h"

#include <gtest/gtest.h>

#include "core/shell/CommandLine.h"

namespace kestrilo {
namespace {

struct LinkCase {
    const char* text;
    std::optional<std::string> scheme;  // nothing: refused
    std::optional<std::string> host;
};

TEST(Link, ReadsSchemeAndHostAndRefusesWhatIsNoAddress) {
    const std::vector<LinkCase> cases = {
        {"kestrilo://open", "kestrilo", "open"},
        {"KESTRILO://Signed-In/path?q=1#f", "kestrilo", "signed-in"},
        {"kestrilo://app/index.html", "kestrilo", "app"},
        {"kestrilo:open", "kestrilo", std::nullopt},
        {"kestrilo://", "kestrilo", ""},
        {"kestrilo://user@open:8080/x", "kestrilo", "open"},
        {"kestrilo://[::1]:80/", "kestrilo", "[::1]"},
        {"https://example.com", "https", "example.com"},
        {"x-y.z+w://h", "x-y.z+w", "h"},
        {"kestrilo://open:port", std::nullopt, std::nullopt},   // a port that is no number
        {"kestrilo://[::1/", std::nullopt, std::nullopt},       // an unclosed bracket
        {"kestrilo://open now", std::nullopt, std::nullopt},    // a space
        {"kestrilo://op\x7f", std::nullopt, std::nullopt},     // a control character
        {"kestrilo://\xc3\xa9", std::nullopt, std::nullopt},   // not ASCII
        {"//open", std::nullopt, std::nullopt},
        {"1kestrilo://open", std::nullopt, std::nullopt},
        {"--background", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto link = Link::parse(c.text);
        ASSERT_EQ(link.has_value(), c.scheme.has_value());
        if (!link) continue;
        EXPECT_EQ(link->scheme, *c.scheme);
        EXPECT_EQ(link->host, c.host);
        EXPECT_EQ(link->text, c.text);
    }
    EXPECT_FALSE(Link::parse("kestrilo://" + std::string(Link::maxLength, 'a')));
}

TEST(CommandLine, SortsSwitchesAddressesAndWhatIsNotUnderstood) {
    auto line = CommandLine::parse({"/x/Kestrilo", "--background", "kestrilo://open", "--update-failed", "1.2.3",
                                    "--verbose", "kestrilo://bad host", "--scenario", "s.json", "KESTRILO://signed-in",
                                    "--preview-battery-alert", "--update-failed"});
    EXPECT_TRUE(line.background);
    EXPECT_TRUE(line.previewBatteryAlert);
    EXPECT_EQ(line.updateFailed, "1.2.3");
    EXPECT_EQ(line.scenario, "s.json");
    EXPECT_EQ(line.urls, (std::vector<std::string>{"kestrilo://open", "KESTRILO://signed-in"}));
    EXPECT_EQ(line.unknown, (std::vector<std::string>{"--verbose", "kestrilo://bad host", "--update-failed"}));
    EXPECT_EQ(line.arguments.size(), 12u);
    // The program path is never taken for a switch.
    EXPECT_FALSE(CommandLine::parse({"--background"}).background);
}

}  // namespace
}  // namespace kestrilo
