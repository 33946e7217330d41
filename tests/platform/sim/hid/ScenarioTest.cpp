/*
 * Checks how a JSON text becomes a list of virtual HID interfaces, and how a faulty one is turned
 * down. A valid scenario shows which values come from the text, which from the interface kind and
 * which from the mouse it refers to. A table of broken scenarios pins the error texts, which begin
 * with the path of the faulty element. Finally the scenario files in the resource directory are
 * loaded into a fresh simulator, so a change to the parser that breaks them shows up here.
 */
#include <gtest/gtest.h>

#include "platform/sim/hid/Scenario.h"
#include "tests/platform/sim/hid/SimHidFixture.h"

namespace kestrilo::platform::sim::test {
namespace {

// Covers the different ways to write a value. Numbers may be hex strings or plain numbers: 45108
// is 0xB034. Interfaces refer to a mouse by its key in "mice", so "m" serves both the receiver and
// the Bluetooth interface.
constexpr const char* oneMouse = R"({
  "mice": {"m": {"name": "MX Master 3S", "productId": "0xB034", "features": ["0x0005", "0x1B04"],
                 "dpi": {"list": [400, {"step": 100}, 3200]},
                 "controls": [{"cid": "0x00C3", "task": "0x00A9", "flags": "0x30", "additionalFlags": 1}]}},
  "interfaces": [
    {"key": "bolt", "kind": "receiver", "productId": "0xC548", "paired": [{"index": 2, "mouse": "m", "connected": false}]},
    {"key": "ble", "kind": "bluetoothMouse", "productId": 45108, "mouse": "m", "plugged": false, "transport": "Bluetooth"},
    {"key": "odd", "kind": "plain", "productId": 1, "transport": null, "usagePairs": [[1, 2]]}
  ]
})";

TEST(Scenario, ReadsDevicesWithTheirKindsDefaults) {
    auto devices = parseScenario(oneMouse);
    ASSERT_TRUE(devices) << devices.error().message;
    ASSERT_EQ(devices->size(), 3u);

    const auto& bolt = (*devices)[0];
    EXPECT_TRUE(bolt.plugged);
    EXPECT_EQ(bolt.spec.kind, VirtualInterfaceSpec::Kind::receiver);
    // The text gives only the productId for this interface. Vendor, transport, product name and
    // both usage pairs are the defaults of the receiver kind, and plugged is true because it was
    // left out.
    EXPECT_EQ(bolt.spec.properties,
              (HidDeviceProperties{0x046D, 0xC548, "USB", "USB Receiver", std::vector<HidUsagePair>{{0xFF00, 1}, {0xFF00, 2}}}));
    ASSERT_EQ(bolt.spec.paired.size(), 1u);
    EXPECT_EQ(bolt.spec.paired[0].index, 2);
    EXPECT_FALSE(bolt.spec.paired[0].connected);
    const auto& mouse = bolt.spec.paired[0].mouse;
    EXPECT_EQ(mouse.features, (std::vector<std::uint16_t>{0x0005, 0x1B04}));
    // A step is stored inside the list as a marker, 0xE000 plus the step: 100 is 0x64, giving
    // 0xE064 between the two ends of the range. Code that reads the list must not take it for a
    // resolution.
    EXPECT_EQ(mouse.dpi.list, (std::vector<std::uint16_t>{400, 0xE064, 3200}));
    ASSERT_EQ(mouse.controls.size(), 1u);
    EXPECT_TRUE(mouse.controls[0].divertable());
    EXPECT_TRUE(mouse.controls[0].canReportRawXY());

    const auto& ble = (*devices)[1];
    EXPECT_FALSE(ble.plugged);
    EXPECT_EQ(ble.spec.properties.transport, "Bluetooth") << "overrides the kind's default";
    EXPECT_EQ(ble.spec.properties.product, "MX Master 3S") << "a mouse names its interface";
    EXPECT_EQ(ble.spec.properties.productId, 0xB034);

    const auto& odd = (*devices)[2];
    // A null differs from a key that is left out: the latter keeps the kind's default, while null
    // removes the property.
    EXPECT_EQ(odd.spec.properties.transport, std::nullopt) << "null makes a property missing";
    EXPECT_EQ(odd.spec.properties.usagePairs, (std::vector<HidUsagePair>{{1, 2}}));
}

TEST(Scenario, RejectsMistakesWithTheirPlace) {
    struct Row {
        const char* comment;
        const char* json;
        const char* error;
    };
    // Messages are compared whole, so a change of wording or of the path in front breaks a row.
    // The row with the typo also lacks a productId, yet the unknown key is what gets reported. In
    // the repeated feature row, "0x0005" and 5 are spelled differently but are the same number, so
    // duplicates are found after conversion.
    const std::vector<Row> rows = {
        {"not JSON", "{", nullptr},
        {"a typo in a key", R"({"interfaces": [{"key": "a", "kind": "plain", "productID": 1}]})",
         "scenario.interfaces[0]: unknown key \"productID\""},
        {"an unknown kind", R"({"interfaces": [{"key": "a", "kind": "dongle", "productId": 1}]})",
         "scenario.interfaces[0].kind: kind must be receiver, cableMouse, bluetoothMouse or plain"},
        {"a mouse not defined", R"({"interfaces": [{"key": "a", "kind": "cableMouse", "productId": 1, "mouse": "x"}]})",
         "scenario.interfaces[0].mouse: no mouse \"x\" in \"mice\""},
        {"an index beyond 6",
         R"({"mice": {"m": {"name": "M", "productId": 1, "features": []}},
             "interfaces": [{"key": "a", "kind": "receiver", "productId": 1, "paired": [{"index": 7, "mouse": "m"}]}]})",
         "scenario.interfaces[0].paired[0].index: out of range 1...6"},
        {"a repeated key",
         R"({"interfaces": [{"key": "a", "kind": "plain", "productId": 1}, {"key": "a", "kind": "plain", "productId": 2}]})",
         "scenario.interfaces[1]: key used twice"},
        {"a bad hex number", R"({"interfaces": [{"key": "a", "kind": "plain", "productId": "0xZZ"}]})",
         "scenario.interfaces[0].productId: not a number"},
        {"a repeated feature", R"({"mice": {"m": {"name": "M", "productId": 1, "features": ["0x0005", 5]}}, "interfaces": []})",
         "scenario.mice.m.features[1]: the root or a repeated feature"},
        {"a byte too large",
         R"({"mice": {"m": {"name": "M", "productId": 1, "features": [], "hiResWheelMode": 256}}, "interfaces": []})",
         "scenario.mice.m.hiResWheelMode: out of range 0...255"},
    };
    for (const auto& row : rows) {
        auto parsed = parseScenario(row.json);
        ASSERT_FALSE(parsed) << row.comment;
        // A row without an expected text is a syntax error, whose wording comes from the JSON
        // parser. Only the "scenario: " prefix is fixed there.
        if (row.error) {
            EXPECT_EQ(parsed.error().message, row.error) << row.comment;
        } else {
            EXPECT_TRUE(parsed.error().message.starts_with("scenario: ")) << parsed.error().message;
        }
    }
}

TEST(Scenario, ShippedScenariosLoad) {
    for (const char* file : {"devices.json", "desk.json"}) {
        // A new simulator for each file keeps the interfaces of one scenario from meeting those of
        // the other.
        auto hid = SimHid::create();
        auto loaded = hid->loadScenarioFile(resourcePath(file));
        EXPECT_TRUE(loaded) << file << ": " << (loaded ? "" : loaded.error().message);
    }
    auto hid = SimHid::create();
    // A file that does not exist must come back as a failed result, not as an empty scenario.
    EXPECT_FALSE(hid->loadScenarioFile(resourcePath("no-such-scenario.json")));
}

}  // namespace
}  // namespace kestrilo::platform::sim::test
