/*
 * Runs the search for installed games against real folders and property lists built in a temporary
 * folder. The helpers write bundles and plain files, the fixture scans two roots with a missing
 * one between them, and the results are compared by path, order and title. Games from the table
 * come first in table order, then those the user added. The later tests call the display name and
 * bundle executable lookups directly, without a scan.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/shell/GameCatalog.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::writeFile;

// A bundle folder with a Contents/Info.plist holding the given text values.
void makeBundle(const fs::path& at, const std::map<std::string, std::string>& info = {}) {
    // The parent folders are created too, so a caller can pass a path several levels deep. MacOS
    // stays empty: the bundle has no executable unless a test adds one.
    fs::create_directories(at / "Contents" / "MacOS");
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n";
    // Keys and values go into the XML unescaped, so callers must pass text without "&" or "<".
    for (const auto& [key, value] : info) xml += "<key>" + key + "</key><string>" + value + "</string>\n";
    xml += "</dict></plist>\n";
    writeFile(at / "Contents" / "Info.plist", xml);
}

void makeFile(const fs::path& at, bool executable) {
    writeFile(at, "#!/bin/sh\n");
    ::chmod(at.c_str(), executable ? 0755 : 0644);
}

// A game without a path shows up as "(none)", so the list keeps one entry per game and a
// comparison still sees it.
std::vector<std::string> pathsOf(const std::vector<GameInfo>& games) {
    std::vector<std::string> paths;
    for (const auto& g : games) paths.push_back(g.path.value_or("(none)"));
    return paths;
}

TEST(GameDiscoveryRoots, ApplicationsHomeApplicationsAndTheSteamLibrary) {
    // The order matters, because a game found in an earlier root hides the same game in a later
    // one.
    EXPECT_EQ(GameCatalog::defaultRoots("/home/me"),
              (std::vector<fs::path>{"/Applications", "/home/me/Applications",
                                     "/home/me/Library/Application Support/Steam/steamapps/common"}));
    EXPECT_EQ(GameCatalog::searchDepth, 3);
}

class GameScan : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order of their declaration.
    TemporaryFolder folder;
    fs::path first = folder / "first";
    fs::path second = folder / "second";

    std::vector<GameInfo> scan(const std::map<std::string, std::string>& user = {}) {
        // The missing root sits in the middle, so a scan that stopped at it would lose what lies
        // in the second root. The fixture does not create first and second either; they exist once
        // a test puts something in them.
        return GameCatalog::scan({first, folder / "missing", second}, user);
    }
};

TEST_F(GameScan, FindsWhatLiesWithinThreeLevelsAndNothingDeeper) {
    struct Case {
        std::string relative;  // below the first root
        bool found;
    };
    // The bundle itself counts as a level: "A/B/Minecraft.app" is at level 3 and found, one more
    // folder puts it at level 4 and out of reach. A folder whose name starts with a dot is not
    // entered at any of the levels tried here.
    const std::vector<Case> cases = {
        {"Minecraft.app", true},
        {"A/Minecraft.app", true},
        {"A/B/Minecraft.app", true},
        {"A/B/C/Minecraft.app", false},
        {".hidden/Minecraft.app", false},
        {"A/.B/Minecraft.app", false},
        {"Wrapper.app/Minecraft.app", false},       // bundles are never entered
        {"minecraft.APP", true},                    // names match in any letter case
    };
    for (const auto& c : cases) {
        // Each case starts from an empty root, or the bundle of the case before would be found as
        // well.
        fs::remove_all(first);
        makeBundle(first / c.relative);
        auto games = scan();
        if (c.found) {
            ASSERT_EQ(games.size(), 1u) << c.relative;
            // Exe and title come from the table, while the path keeps the spelling on disk, as
            // "minecraft.APP" shows.
            EXPECT_EQ(games[0], (GameInfo{"Minecraft", "Minecraft", (first / c.relative).string(), std::nullopt, true}))
                << c.relative;
        } else {
            EXPECT_TRUE(games.empty()) << c.relative;
        }
    }
}

TEST_F(GameScan, AnEarlierRootWinsAndAMissingRootAddsNothing) {
    // The copy in the second root lies at level 1 and the one in the first root at level 2. The
    // first root still wins, so the order of the roots counts for more than the depth.
    makeBundle(second / "Minecraft.app");
    makeBundle(first / "Games" / "Minecraft.app");
    makeBundle(second / "Hades2.app");
    auto games = scan();
    EXPECT_EQ(pathsOf(games), (std::vector<std::string>{(first / "Games" / "Minecraft.app").string(),
                                                        (second / "Hades2.app").string()}));
}

TEST_F(GameScan, ReportsGamesInTableOrderWhateverTheRootOrder) {
    makeBundle(first / "Resident Evil Village.app");
    // The table lists this game before "Resident Evil Village", so it is reported first although
    // it comes from the later root.
    makeBundle(second / "steam" / "dota 2 beta" / "dota.app");  // level 3 of the second root
    makeBundle(first / "League of Legends.app");
    auto games = scan();
    ASSERT_EQ(games.size(), 3u);
    EXPECT_EQ(games[0].exe, "LeagueofLegends");
    EXPECT_EQ(games[0].title, "League of Legends");
    EXPECT_EQ(games[1].exe, "dota2");
    EXPECT_EQ(games[1].title, "Dota 2");
    EXPECT_EQ(games[2].exe, "Resident Evil Village");
    for (const auto& g : games) EXPECT_TRUE(g.known);
}

TEST_F(GameScan, APlainFileCountsOnlyWhenExecutable) {
    makeFile(first / "csgo_osx64", false);
    makeFile(first / "bin" / "csgo.app", false);  // an ".app" counts whatever it is
    // The file without the executable bit is passed over, and the search goes on to the other file
    // name of the same game.
    EXPECT_EQ(pathsOf(scan()), (std::vector<std::string>{(first / "bin" / "csgo.app").string()}));

    fs::remove_all(first);
    makeFile(first / "csgo_osx64", true);
    EXPECT_EQ(pathsOf(scan()), (std::vector<std::string>{(first / "csgo_osx64").string()}));

    // The executable inside a bundle is never looked at.
    fs::remove_all(first);
    makeBundle(first / "Counter.app");
    makeFile(first / "Counter.app" / "Contents" / "MacOS" / "csgo_osx64", true);
    EXPECT_TRUE(scan().empty());
}

TEST_F(GameScan, UserGamesFollowSortedDeduplicatedAndStillPresent) {
    makeBundle(first / "Minecraft.app");
    const fs::path zeta = folder / "user" / "Zeta.app";
    const fs::path alpha = folder / "user" / "alpha.bin";
    const fs::path crafted = folder / "user" / "Mine.app";
    makeBundle(zeta, {{"CFBundleName", "Zeta Quest"}});
    makeFile(alpha, true);
    makeBundle(crafted);
    // "MINECRAFT" is dropped although its path is a different bundle, because the exe is compared
    // without regard to case and the found game comes first.
    auto games = scan({
        {"alpha", alpha.string()},
        {"Zeta", zeta.string()},
        {"MINECRAFT", crafted.string()},                       // same exe as a found game
        {"gone", (folder / "user" / "Gone.app").string()},     // no longer on disk
        {"alpha2", alpha.string() + "/"},                      // a file is no folder
    });
    ASSERT_EQ(games.size(), 3u);
    EXPECT_EQ(games[0].exe, "Minecraft");
    // Upper-case "Z" sorts before lower-case "a", so the order is by plain character value, not
    // alphabetical. The titles differ in source: the bundle's name comes from its property list,
    // the plain file's is its file name with the extension.
    EXPECT_EQ(games[1], (GameInfo{"Zeta", "Zeta Quest", zeta.string(), std::nullopt, false}));
    EXPECT_EQ(games[2], (GameInfo{"alpha", "alpha.bin", alpha.string(), std::nullopt, false}));
}

TEST_F(GameScan, AUserGameDuplicatingAnEarlierUserGameIsLeftOut) {
    const fs::path one = folder / "one.bin";
    const fs::path two = folder / "two.bin";
    makeFile(one, true);
    makeFile(two, true);
    // The two names differ in case alone and count as one game. "Game" sorts first in the map, so
    // its path is the one kept.
    auto games = scan({{"Game", one.string()}, {"game", two.string()}});
    EXPECT_EQ(pathsOf(games), (std::vector<std::string>{one.string()}));
}

TEST_F(GameScan, NothingFoundGivesAnEmptyList) { EXPECT_TRUE(scan().empty()); }

TEST(GameDisplayName, PrefersTheBundleNamesThenTheFileName) {
    TemporaryFolder folder;
    struct Case {
        std::string name;
        std::map<std::string, std::string> info;
        std::string expected;
    };
    // An empty name counts as absent and the next source is tried: display name, then bundle name,
    // then file name. The ".app" ending is dropped in either letter case, and a folder without
    // that ending can still be named by its property list.
    const std::vector<Case> cases = {
        {"Foo.app", {{"CFBundleDisplayName", "Foo Deluxe"}, {"CFBundleName", "Foo"}}, "Foo Deluxe"},
        {"Bar.app", {{"CFBundleDisplayName", ""}, {"CFBundleName", "Bar Bar"}}, "Bar Bar"},
        {"Baz.app", {}, "Baz"},
        {"Qux.APP", {{"CFBundleName", ""}}, "Qux"},
        {"Folder.d", {{"CFBundleName", "Named Folder"}}, "Named Folder"},
    };
    for (const auto& c : cases) {
        makeBundle(folder / c.name, c.info);
        EXPECT_EQ(GameCatalog::displayName(folder / c.name), c.expected) << c.name;
    }
    // A trailing slash must not lead to an empty name.
    EXPECT_EQ(GameCatalog::displayName((folder / "Baz.app").string() + "/"), "Baz");
    makeFile(folder / "run.sh", true);
    EXPECT_EQ(GameCatalog::displayName(folder / "run.sh"), "run.sh");
    // Nothing has to exist at the path; the name then comes from the path alone.
    EXPECT_EQ(GameCatalog::displayName(folder / "Absent.app"), "Absent");
}

TEST(GameBundleExecutable, ReadsTheTextValueOfXmlAndBinaryDictionaries) {
    TemporaryFolder folder;
    makeBundle(folder / "Xml.app", {{"CFBundleExecutable", "xml-game"}});
    makeBundle(folder / "Empty.app", {{"CFBundleExecutable", ""}});
    makeBundle(folder / "None.app", {{"CFBundleName", "None"}});
    EXPECT_EQ(GameCatalog::bundleExecutable(folder / "Xml.app"), "xml-game");
    // Unlike the display name, an empty executable is returned as empty text; no value means that
    // the key is missing or cannot be read as text.
    EXPECT_EQ(GameCatalog::bundleExecutable(folder / "Empty.app"), "");
    EXPECT_EQ(GameCatalog::bundleExecutable(folder / "None.app"), std::nullopt);

    // A binary dictionary whose executable is a number, and one with text.
    for (bool asText : {false, true}) {
        plist_t dict = plist_new_dict();
        // The dictionary takes ownership of the new item, so freeing the dictionary below frees
        // the item too.
        plist_dict_set_item(dict, "CFBundleExecutable", asText ? plist_new_string("bin-game") : plist_new_uint(7));
        char* data = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(dict, &data, &length);
        plist_free(dict);
        fs::path bundle = folder / (asText ? "BinText.app" : "BinNumber.app");
        // The length is passed along because binary data can hold zero bytes, at which a plain C
        // string would end.
        writeFile(bundle / "Contents" / "Info.plist", std::string(data, length));
        std::free(data);
        EXPECT_EQ(GameCatalog::bundleExecutable(bundle), asText ? std::optional<std::string>("bin-game") : std::nullopt);
    }

    // From here on the input cannot be used: cut-off XML, a list at the top level, a plain file
    // and a missing path. Each gives no value instead of an error.
    writeFile(folder / "Broken.app" / "Contents" / "Info.plist", "<plist><dict><key>CFBundle");
    EXPECT_EQ(GameCatalog::bundleExecutable(folder / "Broken.app"), std::nullopt);
    writeFile(folder / "List.app" / "Contents" / "Info.plist", "<plist><array><string>x</string></array></plist>");
    EXPECT_EQ(GameCatalog::bundleExecutable(folder / "List.app"), std::nullopt);
    makeFile(folder / "plain.bin", true);
    EXPECT_EQ(GameCatalog::bundleExecutable(folder / "plain.bin"), std::nullopt);
    EXPECT_EQ(GameCatalog::bundleExecutable(folder / "Missing.app"), std::nullopt);
}

}  // namespace
}  // namespace kestrilo
