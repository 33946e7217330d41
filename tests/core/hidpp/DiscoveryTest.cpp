/*
 * Checks the pure decisions made when a HID device turns up. Vendor, transport and usage pairs
 * decide whether it is a receiver, a Bluetooth mouse or something to skip with a reason. Further
 * tests cover the ids and names derived from product ids and product names, and the device indexes
 * to ask on each kind of link.
 */
#include <gtest/gtest.h>

#include "core/hidpp/Discovery.h"

namespace kestrilo::Hidpp {
namespace {

using Usages = std::vector<UsagePair>;

TEST(HidppDiscovery, Classify) {
    struct Row {
        const char* comment;
        std::int64_t vendor;
        const char* transport;
        Usages usages;
        HidDeviceKind expected;
    };
    // Over Bluetooth both pairs are needed, in either order: page FF43 for HID++ and 1/2 for a
    // mouse. The transport is compared without regard to case. Page FF43 on another transport is
    // skipped rather than taken for a receiver.
    const std::vector<Row> rows = {
        {"receiver on USB", 0x046D, "USB", {{0xFF00, 2}}, HidDeviceKind::receiver()},
        {"any non-Bluetooth transport, even empty", 0x046D, "", {}, HidDeviceKind::receiver()},
        {"Bluetooth LE mouse", 0x046D, "Bluetooth Low Energy", {{0xFF43, 0x202}, {1, 2}},
         HidDeviceKind::bluetoothMouse()},
        {"classic Bluetooth, case-insensitive", 0x046D, "BLUETOOTH", {{1, 2}, {0xFF43, 0x202}},
         HidDeviceKind::bluetoothMouse()},
        {"Bluetooth without HID++", 0x046D, "Bluetooth", {{1, 2}},
         HidDeviceKind::skip("no HID++ collection (usage page FF43)")},
        {"Bluetooth keyboard", 0x046D, "Bluetooth Low Energy", {{0xFF43, 0x202}, {1, 6}},
         HidDeviceKind::skip("not a mouse")},
        {"HID++ page over USB", 0x046D, "USB", {{0xFF43, 0x202}},
         HidDeviceKind::skip("HID++ collection FF43 but transport \"USB\", not Bluetooth")},
        {"another vendor", 0x1532, "USB", {{0xFF00, 2}}, HidDeviceKind::skip("vendor 1532, not Logitech")},
    };
    for (const auto& row : rows) EXPECT_EQ(classify(row.vendor, row.transport, row.usages), row.expected) << row.comment;
}

TEST(HidppDiscovery, Names) {
    // A Bluetooth id leaves out the device index. Other ids are four lowercase hex digits, padded
    // with zeros, then the index in decimal, so 0xFF becomes 255.
    EXPECT_EQ(mouseId(0xB034, 0xFF, true), "ble-b034");
    EXPECT_EQ(mouseId(0xC548, 2, false), "c548-2");
    EXPECT_EQ(mouseId(0xC08B, 0xFF, false), "c08b-255") << "a mouse on a cable";
    EXPECT_EQ(mouseId(0x0A, 1, false), "000a-1");
    // A further interface of the same product id.
    EXPECT_EQ(mouseId(0xC547, 1, false, 1), "c547-1");
    // The suffix starts at the second interface, so the first one keeps the plain id.
    EXPECT_EQ(mouseId(0xC547, 1, false, 2), "c547-1.2");
    EXPECT_EQ(mouseId(0xC08B, 0xFF, false, 3), "c08b-255.3");
    EXPECT_EQ(mouseId(0xB037, 0xFF, true, 2), "ble-b037.2");

    const std::vector<std::pair<std::int64_t, const char*>> receivers = {
        {0xC539, "LIGHTSPEED"}, {0xC53A, "LIGHTSPEED"}, {0xC53D, "LIGHTSPEED"}, {0xC53F, "LIGHTSPEED"},
        {0xC545, "LIGHTSPEED"}, {0xC547, "LIGHTSPEED"}, {0xC54D, "LIGHTSPEED"}, {0xC52B, "Unifying"},
        {0xC532, "Unifying"},   {0xC548, "Bolt"},       {0xC534, "Receiver"},   {0, "Receiver"},
    };
    // A product id that is not listed falls back to "Receiver", as 0 does here.
    for (auto [pid, name] : receivers) EXPECT_EQ(receiverName(pid), name) << pid;

    EXPECT_EQ(kindOf("PRO X Superlight"), "superlight");
    EXPECT_EQ(kindOf("MX Master 3S"), "mx-master");
    // One leading space is enough to lose the match, so the name is not trimmed first.
    EXPECT_EQ(kindOf(" MX Master 3S"), "other");
    EXPECT_EQ(kindOf("MX Anywhere 3"), "other");

    // Page and usage print as hex without padding, in the order given.
    EXPECT_EQ(describeUsages(Usages{{0xFF00, 2}, {1, 2}, {0xFF43, 0x202}}), "FF00/2 1/2 FF43/202");
    EXPECT_EQ(describeUsages({}), "");
}

TEST(HidppDiscovery, IndexesToPoll) {
    using Indexes = std::vector<Byte>;
    EXPECT_EQ(indexesToPoll(Link::bluetooth, std::nullopt), (Indexes{0xFF}));
    // The optional flag says whether the mouse is on a cable. If so only 0xFF is asked, if not the
    // six slots 1 to 6, and while it is unknown all seven.
    EXPECT_EQ(indexesToPoll(Link::receiver, true), (Indexes{0xFF}));
    EXPECT_EQ(indexesToPoll(Link::receiver, false), (Indexes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(indexesToPoll(Link::receiver, std::nullopt), (Indexes{0xFF, 1, 2, 3, 4, 5, 6})) << "cable first while unknown";
}

}  // namespace
}  // namespace kestrilo::Hidpp
