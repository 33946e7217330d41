/*
 * Runs one small parser, with an option that takes a value and a switch that takes none, over many
 * argument lists. A list that is accepted gives a map of options and a list of operands. One that
 * ends the program gives an exit status and the text for standard output or standard error, and
 * asking for help or the version counts as such an end, with status 0. The last test looks at the
 * usage and version texts themselves.
 */
#include "core/shell/OptionParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrilo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parser is built at the first call and then shared by the tests, which see it only as const.
const OptionParser& tool() {
    // An empty value name makes an option a switch: --json takes no value, while --socket needs
    // one and names it PATH in its messages. Only socket has a short letter.
    static const OptionParser parser("tool", {"[--socket PATH] [--json] COMMAND..."},
                                     {{"socket", "PATH", "where to connect", 's'}, {"json", "", "send JSON"}});
    return parser;
}

// Options are stored under their long name without dashes, even when given by letter. A switch is
// stored with an empty value, so it is its presence in the map that counts.
struct Accepted {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string, std::less<>> options;
    std::vector<std::string> operands;
};

TEST(OptionParser, ReadsOptionsInEveryFormAndOperandsAroundThem) {
    // Only the first "--" is dropped: after it "--socket", "-x" and a second "--" are all
    // operands. A value joined by = may begin with a dash, as in --socket=--json, which is refused
    // when the value stands apart.
    for (const auto& row : {
             Accepted{"nothing", {}, {}, {}},
             Accepted{"value apart", {"--socket", "/s", "menus"}, {{"socket", "/s"}}, {"menus"}},
             Accepted{"value after =", {"--socket=/s", "menus"}, {{"socket", "/s"}}, {"menus"}},
             Accepted{"empty value after =", {"--socket="}, {{"socket", ""}}, {}},
             Accepted{"a value with = in it", {"--socket=a=b"}, {{"socket", "a=b"}}, {}},
             Accepted{"under its letter", {"-s", "/s"}, {{"socket", "/s"}}, {}},
             Accepted{"options after operands", {"menus", "--json", "x"}, {{"json", ""}}, {"menus", "x"}},
             Accepted{"the last value counts", {"--socket", "a", "--socket=b"}, {{"socket", "b"}}, {}},
             Accepted{"- is an operand and a value", {"-", "--socket", "-"}, {{"socket", "-"}}, {"-"}},
             Accepted{"-- ends the options", {"--json", "--", "--socket", "-x", "--"}, {{"json", ""}},
                      {"--socket", "-x", "--"}},
             Accepted{"=value keeps a dash", {"--socket=--json"}, {{"socket", "--json"}}, {}},
         }) {
        SCOPED_TRACE(row.name);
        auto parsed = tool().parse(row.arguments);
        ASSERT_TRUE(parsed) << parsed.error().err;
        // The whole map is compared, so an option that was not given but turned up would fail the
        // row too.
        EXPECT_EQ(parsed->options, row.options);
        EXPECT_EQ(parsed->operands, row.operands);
    }
}

// The first line is matched as a beginning only, so the version row can stop at "tool " and need
// not know the number.
struct Ended {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* firstLine;  // of the stream it writes to
    bool onOutput;
};

TEST(OptionParser, HelpVersionAndMistakesEndTheProgramOnTheirStreams) {
    // Arguments are judged from left to right and the first that ends the program decides, so
    // --bogus before --help is a mistake and not a call for help. Letters cannot be joined, which
    // makes -sh one unknown option. A message names the option as it was typed, -s or --socket,
    // but without a value given after =.
    for (const auto& row : {
             Ended{"--help", {"menus", "--help"}, 0, "usage: tool [--socket PATH] [--json] COMMAND...", true},
             Ended{"-h", {"-h"}, 0, "usage: tool [--socket PATH] [--json] COMMAND...", true},
             Ended{"--version", {"--version"}, 0, "tool ", true},
             Ended{"an unknown option", {"--bogus", "menus"}, 2, "tool: unknown option --bogus", false},
             Ended{"an unknown option with a value", {"--bogus=1"}, 2, "tool: unknown option --bogus", false},
             Ended{"an unknown letter", {"-x"}, 2, "tool: unknown option -x", false},
             Ended{"letters run together", {"-sh"}, 2, "tool: unknown option -sh", false},
             Ended{"a missing value at the end", {"--socket"}, 2, "tool: option --socket needs a value (PATH)", false},
             Ended{"an option for a value", {"--socket", "--json"}, 2, "tool: option --socket needs a value (PATH)",
                   false},
             Ended{"a letter without its value", {"-s", "-h"}, 2, "tool: option -s needs a value (PATH)", false},
             Ended{"a value for a switch", {"--json=1"}, 2, "tool: option --json takes no value", false},
             Ended{"help after a mistake", {"--bogus", "--help"}, 2, "tool: unknown option --bogus", false},
         }) {
        SCOPED_TRACE(row.name);
        auto parsed = tool().parse(row.arguments);
        ASSERT_FALSE(parsed);
        const auto& exit = parsed.error();
        EXPECT_EQ(exit.status, row.status);
        const std::string& written = row.onOutput ? exit.out : exit.err;
        EXPECT_THAT(written, StartsWith(std::string(row.firstLine)));
        // The other stream must stay empty, so that help can be piped and mistakes don't mix with
        // output.
        EXPECT_EQ(row.onOutput ? exit.err : exit.out, "");
        // A mistake is followed by the usage.
        if (!row.onOutput) EXPECT_THAT(exit.err, HasSubstr("\nusage: tool "));
    }
}

TEST(OptionParser, TheUsageListsEveryOptionWithTheCommonOnes) {
    const std::string usage = tool().usage();
    // --help and --version are not among the options given to tool(); the parser adds them itself.
    for (const char* line : {"  --socket PATH, -s", "  --json ", "  --help, -h ", "  --version "})
        EXPECT_THAT(usage, HasSubstr(line));
    EXPECT_EQ(tool().versionLine(), "tool " + std::string(OptionParser::version()) + "\n");
    // The line above would also hold for an empty version, so that is ruled out here.
    EXPECT_FALSE(OptionParser::version().empty());
}

}  // namespace
}  // namespace kestrilo
