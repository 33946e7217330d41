// This computer's statistics identity: the id kept in "computer.json", the
// display name and where it comes from, and the page's list entry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json/Writer.h"
#include "core/stats/Computer.h"
#include "core/stats/ComputerStats.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::readFile;
using testing::writeFile;

const std::string kLowerUuid = "6f1c2a4e-9b3d-4c5e-8f70-a1b2c3d4e5f6";
const std::string kUpperUuid = "6F1C2A4E-9B3D-4C5E-8F70-A1B2C3D4E5F6";
const char* kUuidPattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class ComputerTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path dir = root / "data";
    std::filesystem::path logFolder = root / "log";
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", logFolder.string()};
};

struct IdCase {
    std::string name;
    std::optional<std::string> file;  // nothing: no file
    std::optional<std::string> kept;  // the id answered from the file, or a new one
};

TEST_F(ComputerTest, AStoredUuidIsKeptAnythingElseIsReplacedByANewOne) {
    const std::vector<IdCase> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"lower-case id", "{\"id\": \"" + kLowerUuid + "\"}", kLowerUuid},
        {"upper-case id", "{\"id\": \"" + kUpperUuid + "\", \"other\": 1}", kLowerUuid},
        {"id not a UUID", R"({"id": "my-computer"})", std::nullopt},
        {"UUID without hyphens", R"({"id": "6f1c2a4e9b3d4c5e8f70a1b2c3d4e5f6"})", std::nullopt},
        {"id a number", R"({"id": 12})", std::nullopt},
        {"not an object", "[\"" + kLowerUuid + "\"]", std::nullopt},
        {"not JSON", "{\"id\": ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryFolder folder;
        if (c.file) writeFile(folder / "computer.json", *c.file);
        std::string id = Computer::idIn(folder.path());
        if (c.kept) {
            EXPECT_EQ(id, *c.kept);
            EXPECT_EQ(readFile(folder / "computer.json"), c.file) << "a good file is left as it is";
        } else {
            EXPECT_THAT(id, MatchesRegex(kUuidPattern));
            EXPECT_EQ(readFile(folder / "computer.json"), "{\n  \"id\": \"" + id + "\"\n}");
            EXPECT_EQ(Computer::idIn(folder.path()), id) << "the new id is the one read next time";
        }
    }
}

TEST_F(ComputerTest, AnIdThatCannotBeSavedServesThisRunOnlyAndIsLogged) {
    writeFile(root / "blocked", "a file where the data folder should be");
    std::string first = Computer::idIn(root / "blocked");
    std::string second = Computer::idIn(root / "blocked");
    EXPECT_THAT(first, MatchesRegex(kUuidPattern));
    EXPECT_NE(first, second);
    EXPECT_THAT(testing::diagMessages(logFolder), ElementsAre(StartsWith("stats: SAVE COMPUTER ID FAILED "),
                                                              StartsWith("stats: SAVE COMPUTER ID FAILED ")));
}

TEST_F(ComputerTest, RandomIdsAreVersionFourUuidsThatDoNotRepeat) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::string id = Computer::randomId();
        EXPECT_THAT(id, MatchesRegex(kUuidPattern));
        EXPECT_TRUE(Computer::isUuid(id));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

struct NameCase {
    std::string name;
    std::optional<std::string> localized;
    std::string host;
    std::string expected;
};

TEST_F(ComputerTest, TheDisplayNameFallsBackToTheHostNameAndIsCutToWholeCharacters) {
    const std::string seventy(70, 'a');
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 8 units, one character
    const std::string eAcute = "e\xCC\x81";  // e and a combining accent: 2 units, one character
    const std::vector<NameCase> cases = {
        {"user-visible name trimmed", " Anna's Mac\n", "anna.local", "Anna's Mac"},
        {"blank name, host with .LOCAL", "   ", "Office-iMac.LOCAL", "Office-iMac"},
        {"no name, host with .local", std::nullopt, " studio.local ", "studio"},
        {"host with local but no dot", std::nullopt, "mylocal", "mylocal"},
        {"both empty", "", "", "Mac"},
        {"host only .local", std::nullopt, ".local", "Mac"},
        {"70 letters", seventy, "host", std::string(60, 'a')},
        {"a character across the limit", std::string(55, 'a') + family, "host", std::string(55, 'a')},
        {"a character up to the limit", std::string(52, 'a') + family + "b", "host", std::string(52, 'a') + family},
        {"combining accent across the limit", std::string(59, 'a') + eAcute, "host", std::string(59, 'a')},
        {"white space left at the cut is trimmed", std::string(59, 'a') + " bcd", "host", std::string(59, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Computer::nameFrom(c.localized, c.host), c.expected);
    }
}

TEST_F(ComputerTest, ThePrettyHostNameIsReadFromShellStyleAssignments) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "Anna's Laptop"},
        {"# a comment\nPRETTY_HOSTNAME='Studio \"B\"'\n", "Studio \"B\""},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
        {"ICON_NAME=computer-laptop\n", std::nullopt},
        {"#PRETTY_HOSTNAME=commented\n", std::nullopt},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Computer::prettyHostName(text), expected) << text;
}

TEST_F(ComputerTest, TheCurrentComputerTakesItsNameFromMachineInfoElseTheHostName) {
    writeFile(root / "machine-info", "PRETTY_HOSTNAME=\"Kitchen Computer\"\n");
    Computer named = Computer::current(dir, root / "machine-info");
    EXPECT_EQ(named.name, "Kitchen Computer");
    EXPECT_THAT(named.id, MatchesRegex(kUuidPattern));

    Computer unnamed = Computer::current(dir, root / "no-such-file");
    EXPECT_EQ(unnamed.id, named.id);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(unnamed.name, Computer::nameFrom(std::nullopt, host));
}

TEST_F(ComputerTest, AListEntryWritesItsFlagAsSelfInItsKeyOrder) {
    ComputerStats entry{"id-1", "Desk", "windows", "2026-12-16T09:00:00.000Z", false,
                        JSONValue(JSONValue::Object{{"gestures", JSONValue(JSONValue::Object{})}})};
    auto text = json::write(entry.toJSON(), json::Layout::Compact);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"id":"id-1","name":"Desk","platform":"windows","updatedAt":"2026-12-16T09:00:00.000Z","self":false,"stats":{"gestures":{}}})");
}

}  // namespace
}  // namespace kestrilo
