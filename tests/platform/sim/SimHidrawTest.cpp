// The fake /sys and /dev with the receivers as Linux's Logitech drivers lay
// them out: what a program finds there, and what the drivers do with what
// it writes and what the devices send.

#include "platform/sim/SimHidraw.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/posix/hidraw/HidrawScan.h"
#include "platform/runtime/ManualClock.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/VirtualInterfaceSpec.h"
#include "tests/support/Hex.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform {
namespace {

using sim::VirtualInterfaceSpec;
using Kind = VirtualInterfaceSpec::Kind;

// The mouse starts in mode 0x04, while the driver is expected to write 0x02. Both bits differ, so
// a driver that changed just the resolution or just the direction would not pass.
sim::VirtualMouseSpec mouse() {
    sim::VirtualMouseSpec spec;
    spec.name = "MX Master 3";
    spec.productId = 0x4082;
    spec.features = {sim::FeatureId::featureSet, sim::FeatureId::deviceName, sim::FeatureId::hiResWheel};
    spec.hiResWheelMode = 0x04;  // inverted, low resolution
    return spec;
}

// One receiver with one mouse paired at index 1, mirrored into a temporary folder with the driver
// behaviour switched on. The wheel mode delay runs on the manual clock, so a test decides when it
// is over.
class SimHidrawDriversTest : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualInterfaceSpec spec;
        spec.key = "unifying";
        spec.kind = Kind::receiver;
        spec.properties = VirtualInterfaceSpec::defaultProperties(Kind::receiver, 0xC52B, "USB Receiver");
        spec.paired = {{1, mouse(), true}};
        // The receiver is added before the mirror is created, so the mirror finds it at its start
        // and not as a later arrival.
        ASSERT_TRUE(hid->add(spec));
        mirror = SimHidraw::create(hid, folder.path(), clock, {.logitechDrivers = true, .wheelModeDelay = seconds(1.5)});
        // Lets the mirror finish its pending work, so a test does not scan or open nodes too
        // early.
        mirror->flush();
    }
    void TearDown() override {
        // The descriptors are closed here because TearDown runs before the fixture's members, the
        // mirror and the folder among them, are destroyed.
        for (int fd : fds) ::close(fd);
    }

    int open(const std::string& node) {
        // The node is opened through the mirror and not with ::open. What comes back is used as a
        // socket, which is why the tests call send and recv on it.
        const int fd = mirror->open(mirror->devRoot() / node, O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd, 0) << node;
        fds.push_back(fd);
        return fd;
    }
    // Every report waiting on `fd`, as hex.
    std::vector<std::string> reports(int fd) {
        // Reports still on their way must reach the descriptor first, or the non-blocking loop
        // below would end too soon.
        mirror->flush();
        std::vector<std::string> out;
        std::vector<std::uint8_t> buffer(64);
        for (;;) {
            // Each recv is counted as one report, so the loop relies on the descriptor keeping
            // message bounds. The 64 bytes leave room for the 20-byte reports used here.
            const auto got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // An empty queue gives -1 under MSG_DONTWAIT and ends the loop, as does a closed peer
            // with 0.
            if (got <= 0) break;
            out.push_back(test::toHex(std::span(buffer).first(static_cast<std::size_t>(got))));
        }
        return out;
    }

    testing::TemporaryFolder folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<sim::SimHid> hid = sim::SimHid::create();
    std::shared_ptr<SimHidraw> mirror;
    std::vector<int> fds;
};

TEST_F(SimHidrawDriversTest, AReceiverShowsANodeForItsPairedDeviceInsideItsFolder) {
    const auto nodes = HidrawScan::scan(mirror->sysRoot(), mirror->devRoot());
    // One node for the receiver and one for the mouse paired with it; the indexing below needs
    // both.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].name, "hidraw0");
    EXPECT_FALSE(nodes[0].pairedDevice);
    EXPECT_EQ(nodes[0].properties.productId, 0xC52B);
    EXPECT_TRUE(nodes[0].properties.systemSetsWheelMode);

    EXPECT_EQ(nodes[1].name, "hidraw1");
    EXPECT_TRUE(nodes[1].pairedDevice);
    EXPECT_TRUE(nodes[1].properties.systemSetsWheelMode);
    EXPECT_EQ(nodes[1].properties.vendorId, 0x046D);
    EXPECT_EQ(nodes[1].properties.productId, 0x4082);
    EXPECT_EQ(nodes[1].properties.transport, "USB");
    // The name is built from the product id 0x4082; the "MX Master 3" of the spec does not appear
    // in it.
    EXPECT_EQ(nodes[1].properties.product, "Logitech Wireless Mouse PID:4082");
    EXPECT_EQ(nodes[1].properties.usagePairs,
              (std::vector<HidUsagePair>{{1, 2}, {0xFF00, 1}, {0xFF00, 2}, {0xFF00, 4}}));
    // Both paths are climbed to the same folder. The receiver's node needs two steps up and the
    // mouse's node three, as in receiver/hidraw/hidraw0 against receiver/device/hidraw/hidraw1;
    // the extra step is the paired device's own folder.
    const auto receiverFolder = std::filesystem::path(nodes[0].identity).parent_path().parent_path();
    EXPECT_EQ(std::filesystem::path(nodes[1].identity).parent_path().parent_path().parent_path(), receiverFolder)
        << "inside the receiver's HID device";
}

TEST_F(SimHidrawDriversTest, WritesToThePairedNodeAreReaddressedAndItsReportsComeOutOfBothNodes) {
    const int receiver = open("hidraw0");
    const int paired = open("hidraw1");
    // A ping of index 0xFF written to the paired device's node reaches index 1.
    const auto ping = test::hex("11 FF 00 1A 00 00 5A 00 00 00 00 00 00 00 00 00 00 00 00 00");
    ASSERT_EQ(::send(paired, ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
    mirror->flush();
    // Calling back() on an empty list is undefined, so the test stops here if the write never
    // arrived.
    ASSERT_FALSE(hid->requests().empty());
    // The second byte went in as FF. The mirror puts in the index of the device behind the node,
    // so the request and the answer below both carry 1.
    EXPECT_EQ(hid->requests().back().device, 1);
    const std::vector<std::string> answer = {"11 01 00 1A 04 05 5A 00 00 00 00 00 00 00 00 00 00 00 00 00"};
    // Each node has a queue of its own: reading the answer from the paired node does not take it
    // away from the receiver's.
    EXPECT_EQ(reports(paired), answer);
    EXPECT_EQ(reports(receiver), answer);
}

TEST_F(SimHidrawDriversTest, TheDriverSetsTheWheelModeAfterEachConnection) {
    // Flushes twice, so that work set off during the first flush can still be done by the second
    // before the mode is read.
    const auto mode = [&] {
        mirror->flush();
        mirror->flush();
        return hid->mouseState("unifying", 1)->hiResWheelMode;
    };
    // The clock has not moved since the start, so the driver must not have written yet.
    EXPECT_EQ(mode(), 0x04);
    clock->advance(seconds(1.5));
    EXPECT_EQ(mode(), 0x02) << "at start: high resolution, not inverted";

    // Puts the mode back to 0x04. Without this it would still be 0x02 from the first round, and
    // the check after reconnecting would prove nothing.
    ASSERT_TRUE(hid->editMouse("unifying", 1, [](sim::VirtualMouseSpec& m) { m.hiResWheelMode = 0x04; }));
    ASSERT_TRUE(hid->disconnect("unifying", 1));
    ASSERT_TRUE(hid->connect("unifying", 1));
    // The mirror must notice the new connection before the clock moves, since the delay counts
    // from there. If the second passed first, the write would come later than the test expects.
    mirror->flush();
    clock->advance(seconds(1.0));
    // 1.0 of 1.5 seconds is over, so the mode is untouched; the next half second reaches the delay
    // exactly.
    EXPECT_EQ(mode(), 0x04);
    clock->advance(seconds(0.5));
    EXPECT_EQ(mode(), 0x02);
    // The last request the mouse got is the driver's write, since the test itself sends none here.
    const auto last = hid->requests().back();
    EXPECT_EQ(last.softwareId, 1) << "the driver's own requests";
    EXPECT_EQ(last.feature, sim::FeatureId::hiResWheel);
}

}  // namespace
}  // namespace kestrilo::platform
