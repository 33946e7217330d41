/*
 * Builds small sysfs and dev trees in a temporary folder and checks what the hidraw scan reads
 * from them. Each interface gets a uevent text, a binary report descriptor and the symbolic links
 * that lead to them. The scan combines the three sources, class entry, HID device folder and dev
 * node, into one record per interface. Further tests cover receivers with paired devices, a
 * missing class folder, and the bus number in HID_ID on its own.
 */
#include "platform/posix/hidraw/HidrawScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Hex.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

class HidrawScanTest : public ::testing::Test {
protected:
    // The root has to be declared before the two paths, because members are initialized in
    // declaration order and both are built from it.
    testing::TemporaryFolder root;
    std::filesystem::path sys = root / "sys";
    std::filesystem::path dev = root / "dev";

    // An interface as the kernel lays it out: the class entry links to the
    // interface folder under its HID device, whose uevent and descriptor it
    // reaches through "device".
    void add(const std::string& node, const std::string& hidDevice, const std::string& uevent,
             const std::string& descriptorHex, bool withNode = true) {
        auto hid = sys / "devices" / "pci0000:00" / hidDevice;
        auto interface = hid / "hidraw" / node;
        std::filesystem::create_directories(interface);
        testing::writeFile(hid / "uevent", uevent);
        auto bytes = test::hex(descriptorHex);
        // The descriptor is stored as raw bytes, as the kernel serves it, not as the hex text the
        // tests are written in.
        testing::writeFile(hid / "report_descriptor", std::string(bytes.begin(), bytes.end()));
        // A relative link is resolved from the folder that holds it. From <hid>/hidraw/<node>,
        // "../.." therefore leads to the HID device folder; the class link below climbs from
        // class/hidraw to the sysfs root in the same way.
        std::filesystem::create_directory_symlink("../..", interface / "device");
        std::filesystem::create_directories(sys / "class" / "hidraw");
        std::filesystem::create_directory_symlink(std::filesystem::path("../../devices/pci0000:00") / hidDevice /
                                                      "hidraw" / node,
                                                  sys / "class" / "hidraw" / node);
        if (withNode) testing::writeFile(dev / node, "");
    }
};

TEST_F(HidrawScanTest, ListsEachInterfaceWithItsProperties) {
    // Added first but expected last: the result is ordered by the number in the name. Sorting by
    // text would put hidraw10 before hidraw2.
    add("hidraw10", "0005:046D:B023.0007",
        "DRIVER=hid-generic\nHID_ID=0005:0000046D:0000B023\nHID_NAME=MX Master 3\nHID_PHYS=aa:bb\n",
        "05 01 09 02 A1 01 85 02 C0 06 43 FF 0A 02 02 A1 01 85 11 C0");
    add("hidraw2", "0003:046D:C547.0003", "HID_ID=0003:0000046D:0000C547\nHID_NAME=Logitech USB Receiver\n",
        "06 00 FF 09 01 A1 01 85 10 C0 06 00 FF 09 02 A1 01 85 11 C0");
    add("hidraw3", "0018:06CB:7E7E.0004", "HID_ID=0018:000006CB:00007E7E\n", "05 01 09 02 A1 01 C0");
    // An unreadable HID_ID costs the vendor, the product and the transport, but the name is still
    // taken and the interface is still listed. Its empty descriptor gives an empty list of usage
    // pairs, not a missing one.
    add("hidraw4", "0003:046D:C548.0005", "HID_ID=not hex\nHID_NAME=Odd\n", "");
    add("hidraw5", "0003:046D:C549.0006", "HID_ID=0003:0000046D:0000C549\n", "", /*withNode=*/false);
    std::filesystem::create_directories(sys / "class" / "hidraw" / "hidrawX");
    testing::writeFile(dev / "hidrawX", "");

    auto nodes = HidrawScan::scan(sys, dev);
    ASSERT_EQ(nodes.size(), 4u) << "hidraw5 has no node yet; hidrawX is no hidraw entry";

    EXPECT_EQ(nodes[0].name, "hidraw2");
    EXPECT_EQ(nodes[0].devicePath, dev / "hidraw2");
    // The identity is the resolved path of the interface folder, not the path of the link in the
    // class folder.
    EXPECT_EQ(nodes[0].identity,
              std::filesystem::canonical(sys / "devices" / "pci0000:00" / "0003:046D:C547.0003" / "hidraw" / "hidraw2")
                  .string());
    EXPECT_EQ(nodes[0].properties, (HidDeviceProperties{0x046D, 0xC547, "USB", "Logitech USB Receiver",
                                                        std::vector<HidUsagePair>{{0xFF00, 1}, {0xFF00, 2}}}));
    EXPECT_TRUE(nodes[0].numberedReports);

    EXPECT_EQ(nodes[1].name, "hidraw3");
    EXPECT_EQ(nodes[1].properties, (HidDeviceProperties{0x06CB, 0x7E7E, std::nullopt, std::nullopt,
                                                        std::vector<HidUsagePair>{{1, 2}}}))
        << "an I2C bus names no transport";
    EXPECT_FALSE(nodes[1].numberedReports);

    EXPECT_EQ(nodes[2].name, "hidraw4");
    EXPECT_EQ(nodes[2].properties, (HidDeviceProperties{std::nullopt, std::nullopt, std::nullopt, "Odd",
                                                        std::vector<HidUsagePair>{}}));

    EXPECT_EQ(nodes[3].name, "hidraw10");
    EXPECT_EQ(nodes[3].properties.transport, "Bluetooth");
    EXPECT_EQ(nodes[3].properties.product, "MX Master 3");
    EXPECT_EQ(nodes[3].properties.usagePairs, (std::vector<HidUsagePair>{{1, 2}, {0xFF43, 0x0202}}));
}

// What Linux's Logitech drivers make of a receiver: the receiver's HID
// device, and inside its folder one HID device per paired device.
TEST_F(HidrawScanTest, TellsThePairedDevicesOfAReceiverAndTheDriversThatSetTheWheelMode) {
    const std::string receiver = "0003:046D:C548.0001";
    add("hidraw0", receiver, "DRIVER=logitech-djreceiver\nHID_ID=0003:0000046D:0000C548\n",
        "06 00 FF 09 02 A1 01 85 11 C0");
    // The paired mouse is nested inside the receiver's folder, and that position is what makes it
    // a paired device. The next entry has the same driver but stands on its own, so it is not one.
    add("hidraw1", receiver + "/0003:046D:B034.0002",
        "DRIVER=logitech-hidpp-device\nHID_ID=0003:0000046D:0000B034\nHID_NAME=Logitech Wireless Mouse PID:b034\n",
        "05 01 09 02 A1 01 85 02 C0 06 00 FF 09 02 A1 01 85 11 C0");
    add("hidraw2", "0005:046D:B037.0003", "DRIVER=logitech-hidpp-device\nHID_ID=0005:0000046D:0000B037\n",
        "06 43 FF 0A 02 02 A1 01 85 11 C0");
    add("hidraw3", "0003:046D:C08B.0004", "DRIVER=hid-generic\nHID_ID=0003:0000046D:0000C08B\n",
        "06 00 FF 09 02 A1 01 85 11 C0");

    struct Row {
        std::string name;
        std::int64_t productId;
        bool pairedDevice;
        bool systemSetsWheelMode;
    };
    // The two flags are independent. The wheel mode flag follows the driver: it is set for
    // logitech-djreceiver and logitech-hidpp-device and clear for hid-generic, whether or not the
    // device is paired.
    const std::vector<Row> rows = {
        {"hidraw0", 0xC548, false, true},
        {"hidraw1", 0xB034, true, true},
        {"hidraw2", 0xB037, false, true},
        {"hidraw3", 0xC08B, false, false},
    };
    const auto nodes = HidrawScan::scan(sys, dev);
    // Stops the test on a wrong count, since the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(nodes.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(nodes[i].name, rows[i].name);
        EXPECT_EQ(nodes[i].properties.productId, rows[i].productId);
        EXPECT_EQ(nodes[i].pairedDevice, rows[i].pairedDevice);
        EXPECT_EQ(nodes[i].properties.systemSetsWheelMode, rows[i].systemSetsWheelMode);
    }
}

// Neither folder is created here because add() is not called, so the scan must answer with an
// empty list instead of throwing.
TEST_F(HidrawScanTest, NoClassFolderListsNothing) { EXPECT_TRUE(HidrawScan::scan(sys, dev).empty()); }

TEST(HidrawUevent, Transports) {
    struct Row {
        const char* uevent;
        std::optional<std::string> transport;
    };
    // The first field of HID_ID is the bus: 0003 gives USB and 0005 Bluetooth, while 0006 names no
    // transport. The last row lacks its third field, so even its valid bus number is not used.
    const std::vector<Row> rows = {
        {"HID_ID=0003:0000046D:0000C52B", "USB"},
        {"HID_ID=0005:0000046D:0000B023", "Bluetooth"},
        {"HID_ID=0006:0000046D:0000B023", std::nullopt},
        {"HID_ID=0003:0000046D", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uevent);
        EXPECT_EQ(HidrawScan::fromUevent(row.uevent).transport, row.transport);
    }
}

}  // namespace
}  // namespace kestrilo::platform
