/*
 * Checks how Link::parse takes an address apart and how CommandLine::parse sorts a program's
 * arguments into switches, values, addresses and the rest. Both return a result that must be
 * tested before it is read, and a refused command line carries an exit status and an error text
 * instead. The two halves agree on what an address is: one with a space in it is refused by Link
 * and lands among the unknown arguments of CommandLine.
 */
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
    // Scheme and host come out in lower case, and a user name or port is left out of the host:
    // user@open:8080 gives open. The brackets of an IPv6 address stay part of it.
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
        // Once both sides agree on whether there is a scheme, the two may be dereferenced below.
        ASSERT_EQ(link.has_value(), c.scheme.has_value());
        if (!link) continue;
        EXPECT_EQ(link->scheme, *c.scheme);
        EXPECT_EQ(link->host, c.host);
        // The text is kept as it was given, capitals included, although scheme and host were
        // lowered.
        EXPECT_EQ(link->text, c.text);
    }
    // The eleven characters before the letters take this address over the limit, and nothing else
    // in it is wrong.
    EXPECT_FALSE(Link::parse("kestrilo://" + std::string(Link::maxLength, 'a')));
}

TEST(CommandLine, SortsSwitchesAddressesAndWhatIsNotUnderstood) {
    // A value may follow its option after = or as the next argument, and both forms are used here.
    // After "--" nothing is read as a switch, so the second --background ends up in unknown.
    auto line = CommandLine::parse({"/x/Kestrilo", "--background", "kestrilo://open", "--update-failed=1.2.3",
                                    "kestrilo://bad host", "--scenario", "s.json", "KESTRILO://signed-in", "stray",
                                    "--preview-battery-alert", "--", "--background"});
    ASSERT_TRUE(line) << line.error().err;
    EXPECT_TRUE(line->background);
    EXPECT_TRUE(line->previewBatteryAlert);
    EXPECT_EQ(line->updateFailed, "1.2.3");
    EXPECT_EQ(line->scenario, "s.json");
    EXPECT_EQ(line->urls, (std::vector<std::string>{"kestrilo://open", "KESTRILO://signed-in"}));
    EXPECT_EQ(line->unknown, (std::vector<std::string>{"kestrilo://bad host", "stray", "--background"}));
    // What the delegate reads, in one form whichever form was given.
    EXPECT_EQ(line->arguments,
              (std::vector<std::string>{"/x/Kestrilo", "--background", "--preview-battery-alert", "--update-failed",
                                        "1.2.3", "--scenario", "s.json", "kestrilo://open", "KESTRILO://signed-in"}));
    // The program path is never taken for a switch.
    auto bare = CommandLine::parse({"--background"});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->background);
}

TEST(CommandLine, AnOptionItDoesNotKnowOrAMissingValueEndsItWithTheUsage) {
    // The rows are an unknown option, a value missing at the end, and another option standing
    // where the value should be. A valid address after the unknown option does not rescue the
    // line.
    for (const auto& arguments : {std::vector<std::string>{"Kestrilo", "--verbose", "kestrilo://open"},
                                  std::vector<std::string>{"Kestrilo", "--update-failed"},
                                  std::vector<std::string>{"Kestrilo", "--scenario", "--background"}}) {
        SCOPED_TRACE(arguments[1]);
        auto line = CommandLine::parse(arguments);
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error().status, 2);
        EXPECT_TRUE(line.error().err.starts_with("Kestrilo: ")) << line.error().err;
        EXPECT_NE(line.error().err.find("usage: Kestrilo "), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrilo
