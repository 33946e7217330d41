/*
 * Checks the rules that decide when gestures should pause: a listed game is in front, or a window
 * of the front process fills a display. Game entries and running programs are both reduced to a
 * key, so a full path, a file name and a plain name can meet in one set. The fullscreen rule
 * compares window and display rectangles with a small tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/gesture/PauseRules.h"

namespace kestrilo {
namespace {

using platform::Rect;

TEST(PauseRulesGameKey, LastPathPieceLowerCasedWithoutExe) {
    // The order of the steps matters. Trimming comes before the ending is removed, so "game.exe "
    // gives "game"; there is no second trim, so "game .exe" keeps its inner blank. One ending is
    // removed, not all: "Foo.exe.exe" gives "foo.exe".
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"  C:\\Games\\Foo\\Foo.EXE \n", "foo"},
        {"/Applications/Some Game.app/Contents/MacOS/Some Game", "some game"},
        {"Foo.exe.exe", "foo.exe"},
        {".exe", ""},
        {"GAME.Exe", "game"},
        {"mixed/separators\\Last.exe", "last"},
        {"trailing/slash/", "slash"},
        {"///", "///"},          // nothing between the separators: the text itself
        {" \\ ", "\\"},
        {"   ", ""},
        {"\u00a0Dota2\u2028", "dota2"},   // Unicode blanks and line ends are trimmed
        {"ÉCRAN.EXE", "écran"},          // Unicode lower-casing
        {"Straße", "straße"},
        {"game.exe ", "game"},
        {"game .exe", "game "},
        {"notexe", "notexe"},
    };
    for (const auto& [entry, key] : cases) EXPECT_EQ(PauseRules::gameKey(entry), key) << "\"" << entry << "\"";
}

TEST(PauseRulesGameSet, KeysWithoutEmptiesOrDuplicates) {
    // Emptiness is judged on the key, not the entry: ".exe" has text but an empty key, and left in
    // the set it would match programs without a name.
    EXPECT_EQ(PauseRules::gameSet({"Game.EXE", "game", "  ", "", ".exe", "/x/Other", "other.exe"}),
              (std::set<std::string>{"game", "other"}));
    EXPECT_TRUE(PauseRules::gameSet({}).empty());
}

TEST(PauseRulesIsGame, TriesTheExecutableThenTheName) {
    const auto games = PauseRules::gameSet({"Game.EXE", "World of Warcraft", "///"});
    struct Case {
        std::optional<std::string> executable, name;
        bool expected;
    };
    // Both texts are reduced like the list entries, so "GAME.exe" finds "game". Only the .exe
    // ending is removed, which is why "Game.app" does not match.
    const std::vector<Case> cases = {
        {"game", std::nullopt, true},
        {"GAME.exe", std::nullopt, true},
        {std::nullopt, "Game", true},
        {"launcher", "Game", true},       // the name still counts when the executable does not
        {"World of Warcraft", "WoW", true},
        {"Safari", "Safari", false},
        {std::nullopt, std::nullopt, false},
        {"", "", false},
        {"   ", "/", false},            // a list entry of separators matches nothing
        {"Game.app", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PauseRules::isGame(c.executable, c.name, games), c.expected)
            << c.executable.value_or("(none)") << " / " << c.name.value_or("(none)");
}

TEST(PauseRulesFullscreen, LayerZeroWindowOfTheFrontProcessCoveringADisplay) {
    using W = PauseRules::Window;
    // The second display starts at the first one's right edge and 200 points higher, so the rule
    // has to cope with a negative origin.
    const Rect laptop{0, 0, 1512, 982};
    const Rect external{1512, -200, 2560, 1440};
    struct Case {
        std::string_view name;
        std::vector<W> windows;
        std::vector<Rect> displays;
        bool expected;
    };
    // A window is its process, its layer and its rectangle. On the second display the differences
    // are 0.4, 0.4 and 0.5 points, all within the tolerance. A negative size is turned round
    // first: x 1512 with width -1512 becomes x 0 with width 1512. NaN compares false, so it never
    // counts as covering.
    const std::vector<Case> cases = {
        {"within half a point", {{42, 0, {0, 0, 1512, 982}}}, {{0, 0, 1512, 982.5}}, true},
        {"a whole point off", {{42, 0, {0, 0, 1512, 982}}}, {{0, 0, 1512, 983}}, false},
        {"offset by a point", {{42, 0, {1, 0, 1512, 982}}}, {laptop}, false},
        {"the second display", {{42, 0, {1512.4, -199.6, 2559.5, 1440}}}, {laptop, external}, true},
        {"another layer", {{42, 25, laptop}}, {laptop}, false},
        {"another process", {{7, 0, laptop}}, {laptop}, false},
        {"a smaller window, then a full one", {{42, 0, {10, 10, 800, 600}}, {42, 0, laptop}}, {laptop}, true},
        {"negative size is standardized", {{42, 0, {1512, 982, -1512, -982}}}, {laptop}, true},
        {"a standardized display", {{42, 0, laptop}}, {{1512, 0, -1512, 982}}, true},
        {"no windows", {}, {laptop}, false},
        {"no displays", {{42, 0, laptop}}, {}, false},
        {"not a number", {{42, 0, {std::nan(""), 0, 1512, 982}}}, {laptop}, false},
    };
    // 42 is the front process in each case, so the window of process 7 does not count even though
    // it fills the display.
    for (const auto& c : cases) EXPECT_EQ(PauseRules::isFullscreen(42, c.windows, c.displays), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrilo
