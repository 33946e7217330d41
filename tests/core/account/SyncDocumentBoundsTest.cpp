// What of a settings document from the account service is kept: a document
// of real use whole, a hostile one within the bounds, and every part that is
// within its bound still there.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/account/AccountClient.h"
#include "core/account/SyncDocument.h"
#include "core/json/Writer.h"
#include "tests/core/sync/SyncTestSupport.h"

namespace kestrilo {
namespace {

using Bounds = SyncDocument::Bounds;

std::size_t encodedSize(const SyncDocument& document) {
    auto text = json::write(document.toJSON(), json::Layout::Compact);
    return text ? text->size() : 0;
}

const JSONValue::Object& objectAt(const SyncDocument& document, std::initializer_list<std::string> path) {
    static const JSONValue::Object empty;
    const JSONValue::Object* at = &document.root;
    for (const std::string& key : path) {
        auto it = at->find(key);
        if (it == at->end() || !it->second.object()) return empty;
        at = it->second.object();
    }
    return *at;
}

// Nearly the 8 MiB a reply may have: tens of thousands of known mice and games, thousands of
// buttons no mouse has, a string of a megabyte and a value nested far down,
// beside the few things a real document holds.
std::string hostileDocumentText() {
    std::string mice, games, buttons;
    for (int i = 0; i < 40000; ++i)
        mice += fmt::format(R"({}"mouse-{:05}": {{"name": "MX Master 3S", "lastSeen": {}, "model": "Mouse {}"}})",
                            i ? "," : "", i, 1700000000000 + i, i);
    for (int i = 0; i < 30000; ++i) games += fmt::format(R"({}"/home/a/Games/game-{:05}/bin/start")", i ? "," : "", i);
    for (int i = 0; i < 3000; ++i)
        buttons += fmt::format(R"(,"button{:04}": {{"up": {{"keys": "Ctrl+{}"}}}})", i, i % 10);
    // Another edition's part, each of its objects within the count but the
    // whole far over the size: it travels as one unit, so it goes whole.
    std::string other;
    for (int i = 0; i < 64; ++i) {
        other += fmt::format(R"({}"b{}": [)", i ? "," : "", i);
        for (int j = 0; j < 256; ++j) other += fmt::format(R"({}"{}")", j ? "," : "", std::string(100, 'o'));
        other += "]";
    }
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += R"({"d":)";
    deep += "1";
    for (int i = 0; i < 40; ++i) deep += "}";
    return fmt::format(R"({{
        "schemaVersion": 2,
        "shared": {{
            "colorway": "white", "gestureDistanceMm": 6, "devices": {{"MX Master 3S": {{"dpi": 1600}}}},
            "knownMice": {{{}}},
            "gestures": {{"back": {{"up": {{"mouse": "middle"}}}}{}}},
            "huge": "{}",
            "deep": {}
        }},
        "platforms": {{"mac": {{"triggers": {{"back": "hold"}}, "games": [{}]}}, "windows": {{"x": 1}},
                          "linux": {{{}}}}}
    }})",
                       mice, buttons, std::string(512 << 10, 'x'), deep, games, other);
}

TEST(SyncDocumentBounds, AHostileDocumentIsKeptWithinTheBoundsAndTheRestStaysUsable) {
    const std::string text = hostileDocumentText();
    ASSERT_GT(text.size(), 6u << 20);
    const auto remote = AccountClient::remoteSettings(R"({"revision": 5, "settings": )" + text + "}");
    ASSERT_TRUE(remote && remote->settings);
    const SyncDocument& kept = *remote->settings;

    EXPECT_LE(encodedSize(kept), Bounds::documentBytes + 1024);
    EXPECT_LE(objectAt(kept, {"shared", "knownMice"}).size(), Bounds::knownMice);
    EXPECT_LE(objectAt(kept, {"shared", "gestures"}).size(), Bounds::buttons);
    const JSONValue* games = &objectAt(kept, {"platforms", "mac"}).at("games");
    ASSERT_TRUE(games->array());
    EXPECT_LE(games->array()->size(), Bounds::games);
    EXPECT_GT(games->array()->size(), 0u);
    EXPECT_FALSE(objectAt(kept, {"shared"}).contains("huge")) << "a string over its bound goes";
    EXPECT_FALSE(objectAt(kept, {"shared"}).contains("deep")) << "a value nested too far goes";

    // What a real document holds is all there.
    EXPECT_EQ(kept.root.at("schemaVersion"), JSONValue(2));
    EXPECT_EQ(objectAt(kept, {"shared"}).at("colorway"), JSONValue("white"));
    EXPECT_EQ(objectAt(kept, {"shared"}).at("gestureDistanceMm"), JSONValue(6));
    EXPECT_EQ(objectAt(kept, {"shared", "devices"}).at("MX Master 3S"), testing::treeOf(R"({"dpi": 1600})"));
    EXPECT_EQ(objectAt(kept, {"shared", "gestures", "back"}).at("up"), testing::treeOf(R"({"mouse": "middle"})"));
    EXPECT_EQ(objectAt(kept, {"platforms", "mac", "triggers"}).at("back"), JSONValue("hold"));
    EXPECT_EQ(objectAt(kept, {"platforms", "windows"}).at("x"), JSONValue(1));
    EXPECT_FALSE(objectAt(kept, {"platforms"}).contains("linux")) << "a unit over the size goes whole";
    // Entries go whole: every known mouse kept is a whole record.
    for (const auto& [key, mouse] : objectAt(kept, {"shared", "knownMice"})) {
        ASSERT_TRUE(mouse.object()) << key;
        EXPECT_EQ(mouse.object()->size(), 3u) << key;
    }
    // Bounding what is within the bounds changes nothing.
    EXPECT_EQ(kept.bounded(), kept);
}

TEST(SyncDocumentBounds, ADocumentOfRealUseIsKeptWhole) {
    std::string mice, games;
    for (int i = 0; i < 300; ++i)
        mice += fmt::format(R"({}"mouse-{}": {{"name": "MX Anywhere 3", "lastSeen": {}, "state": {{"at": 1}}}})",
                            i ? "," : "", i, i);
    for (int i = 0; i < 800; ++i) games += fmt::format(R"({}"/opt/games/{}/{}")", i ? "," : "", i, std::string(80, 'g'));
    const SyncDocument document = testing::docOf(fmt::format(R"({{"schemaVersion": 2,
        "shared": {{"colorway": "red", "knownMice": {{{}}}, "devices": {{}},
                    "gestures": {{"back": {{"up": {{"none": true}}, "left": {{"keys": "Win+K"}}}}}}}},
        "platforms": {{"mac": {{"games": [{}]}}, "windows": {{"buttons": {{"x1": {{"keys": "Alt+Tab"}}}}}}}},
        "future": [1, 2, {{"a": null}}]}})",
                                                             mice, games));
    EXPECT_EQ(document.bounded(), document);
}

TEST(SyncDocumentBounds, ATableOverItsCountKeepsItsFirstEntries) {
    std::string mice;
    for (std::size_t i = 0; i < Bounds::knownMice + 20; ++i)
        mice += fmt::format(R"({}"m{:04}": {{"lastSeen": 1}})", i ? "," : "", i);
    const SyncDocument kept =
        testing::docOf(fmt::format(R"({{"shared": {{"knownMice": {{{}}}, "colorway": "red"}}}})", mice)).bounded();
    const auto& table = objectAt(kept, {"shared", "knownMice"});
    ASSERT_EQ(table.size(), Bounds::knownMice);
    EXPECT_TRUE(table.contains("m0000"));
    EXPECT_TRUE(table.contains(fmt::format("m{:04}", Bounds::knownMice - 1)));
    EXPECT_FALSE(table.contains(fmt::format("m{:04}", Bounds::knownMice)));
    EXPECT_EQ(objectAt(kept, {"shared"}).at("colorway"), JSONValue("red"));
}

}  // namespace
}  // namespace kestrilo
