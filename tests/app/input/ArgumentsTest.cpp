#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/input/Arguments.h"

namespace kestrilo {
namespace {

TEST(ArgumentsSplit, QuoteAwareWithoutEscapes) {
    struct Case {
        std::optional<std::string> text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"", {}},
        {" \t\n ", {}},
        {"a b", {"a", "b"}},
        {"  a \t\t b\n", {"a", "b"}},                   // runs of white space are one separator
        {"\"C:\\x y\" -v", {"C:\\x y", "-v"}},          // a backslash is an ordinary character
        {"a\"b c\"d", {"ab cd"}},                        // touching pieces form one argument
        {"\"\"", {""}},                                  // an empty quoted argument
        {"a \"\" b", {"a", "", "b"}},
        {"--new \"a b", {"--new", "a b"}},               // an unclosed quote runs to the end
        {"\"line\nbreak\"", {"line\nbreak"}},            // white space inside quotes is kept
        {"x\xC2\xA0y\xE3\x80\x80z", {"x", "y", "z"}},    // no-break and ideographic spaces separate
        {"caf\xC3\xA9 \"na\xC3\xAFve\"", {"caf\xC3\xA9", "na\xC3\xAFve"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Arguments::split(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.expected)
            << (c.text ? *c.text : "(absent)");
    }
}

}  // namespace
}  // namespace kestrilo
