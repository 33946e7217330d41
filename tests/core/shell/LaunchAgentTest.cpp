// The login item's autostart entry: quoting of its command line, and the
// repoint that changes only the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/shell/DesktopEntry.h"
#include "core/shell/LaunchAgent.h"

namespace kestrilo {
namespace {

using ::testing::HasSubstr;

// Each row is checked twice: once for the quoted text itself, and once by writing a whole entry
// with LaunchAgent::entry and reading the program back. The second check catches a mistake between
// quoting and parsing that the first can't show.
TEST(DesktopEntryTest, QuotesAnArgumentOnlyWhenItMustAndReadsItBack) {
    struct Row {
        const char* argument;
        const char* quoted;
    };
    // A space, a tab or an empty argument brings double quotes, and inside them a quote, dollar
    // sign, backtick or backslash gets a backslash in front. A percent sign is doubled but brings
    // no quotes by itself, so /100%/Kestrilo becomes /100%%/Kestrilo.
    const Row rows[] = {
        {"/usr/bin/kestrilo", "/usr/bin/kestrilo"},
        {"/home/a b/Kestrilo", R"("/home/a b/Kestrilo")"},
        {R"(/odd/"$`\/x)", R"("/odd/\"\$\`\\/x")"},
        {"/100%/Kestrilo", "/100%%/Kestrilo"},
        {"/tab\there", "\"/tab\there\""},
        {"", R"("")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        EXPECT_EQ(DesktopEntry::quoteArgument(row.argument), row.quoted);
        // Through a file and back: the program is the argument again.
        DesktopEntry entry = LaunchAgent::entry(row.argument);
        auto parsed = DesktopEntry::parse(entry.text());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->program(), row.argument);
    }
}

TEST(DesktopEntryTest, TheEntryWrittenForOpenAtLogin) {
    auto entry = DesktopEntry::parse(LaunchAgent::entry("/home/a/Applications/Kestrilo.app/Contents/MacOS/Kestrilo").text());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value("Type"), "Application");
    EXPECT_EQ(entry->value("Name"), "Kestrilo");
    // The test hands over the program path alone, so the --background switch comes from
    // LaunchAgent::entry.
    EXPECT_EQ(entry->value("Exec"), "/home/a/Applications/Kestrilo.app/Contents/MacOS/Kestrilo --background");
}

TEST(DesktopEntryTest, TextThatIsNoDesktopEntryIsNotParsed) {
    // The second text is a well-formed key file and is refused only because it lacks the [Desktop
    // Entry] group.
    for (const char* text : {"not a key file [[", "[Other]\nKey=1\n", "\xff\xfe[Desktop Entry]"})
        EXPECT_FALSE(DesktopEntry::parse(text)) << text;
    // The group alone is enough, with no keys in it. NothingToRepoint below relies on this to get
    // past parse.
    EXPECT_TRUE(DesktopEntry::parse("[Desktop Entry]\n"));
}

const char* const kHandEdited = R"(# Started by the session at login.
[Desktop Entry]
# the user's own note
Type=Application
Name=Kestrilo
Name[de]=Kestrilo (deutsch)
Exec="/old place/Kestrilo" --background --verbose "two words" 50%%
X-GNOME-Autostart-Delay=5

[Desktop Action Extra]
Name=Extra
Exec=/bin/true
)";

TEST(LaunchAgentTest, RepointChangesOnlyTheProgramOfAHandEditedEntry) {
    auto entry = DesktopEntry::parse(kHandEdited);
    ASSERT_TRUE(entry);
    auto changed = LaunchAgent::repointed(*entry, "/home/a/Applications/Kestrilo.app/Contents/MacOS/Kestrilo");
    ASSERT_TRUE(changed);
    // The new path has no space, so the quotes around the old program go. The arguments stay as
    // they were written: "two words" keeps its quotes and 50%% stays doubled.
    EXPECT_EQ(changed->value("Exec"),
              R"(/home/a/Applications/Kestrilo.app/Contents/MacOS/Kestrilo --background --verbose "two words" 50%%)");
    const std::string text = changed->text();
    for (const char* kept : {"# Started by the session at login.", "# the user's own note", "Name[de]=Kestrilo (deutsch)",
                             "X-GNOME-Autostart-Delay=5", "[Desktop Action Extra]", "Exec=/bin/true"})
        EXPECT_THAT(text, HasSubstr(kept));
    // The original is a value of its own and did not change.
    EXPECT_EQ(entry->program(), "/old place/Kestrilo");
}

TEST(LaunchAgentTest, NothingToRepoint) {
    struct Row {
        const char* name;
        const char* text;
    };
    // In the first four rows there is no program that could be read and replaced. In the last the
    // program already matches, and its --background argument makes no difference.
    const Row rows[] = {
        {"empty", "[Desktop Entry]\n"},
        {"noExec", "[Desktop Entry]\nType=Application\n"},
        {"blankExec", "[Desktop Entry]\nExec=   \n"},
        {"unclosedQuote", "[Desktop Entry]\nExec=\"/a b\n"},
        {"alreadyThere", "[Desktop Entry]\nExec=/apps/Kestrilo --background\n"},
    };
    for (const auto& row : rows) {
        auto entry = DesktopEntry::parse(row.text);
        ASSERT_TRUE(entry) << row.name;
        EXPECT_FALSE(LaunchAgent::repointed(*entry, "/apps/Kestrilo")) << row.name;
    }
}

}  // namespace
}  // namespace kestrilo
