/*
 * Runs the hidraw device manager against simulated HID devices that a test world mirrors into
 * device nodes and sysfs-like folders. The fixture plugs in one receiver that matches and one
 * mouse that does not, then records arrivals and removals as signed product ids. Handlers run only
 * on the loop, so each test schedules the manager and calls settle() before it looks at results.
 * The tests follow a device through matching, opening, traffic, hang-up, permission changes and
 * return. A last test opens plain files to check flags and error codes.
 */
#include "platform/posix/hidraw/HidrawManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/ManualClock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/VirtualInterfaceSpec.h"
#include "tests/support/Hex.h"
#include "tests/support/HidrawWorld.h"

namespace kestrilo::platform {
namespace {

using sim::VirtualInterfaceSpec;
using Kind = VirtualInterfaceSpec::Kind;

sim::VirtualMouseSpec mouse(std::string name) {
    sim::VirtualMouseSpec spec;
    spec.name = std::move(name);
    spec.productId = 0x4082;
    spec.features = {sim::FeatureId::featureSet, sim::FeatureId::deviceName};
    return spec;
}

// The one paired mouse sits at index 1, the index kPing addresses in its second byte. Without it
// nothing would answer the ping, and the traffic tests would wait for a report that never comes.
VirtualInterfaceSpec receiver(std::string key, std::int64_t productId) {
    VirtualInterfaceSpec spec;
    spec.key = std::move(key);
    spec.kind = Kind::receiver;
    spec.properties = VirtualInterfaceSpec::defaultProperties(Kind::receiver, productId, "USB Receiver");
    spec.paired = {{1, mouse("MX Master 3"), true}};
    return spec;
}

// The vendor id is replaced after the defaults are filled in, so that this device fails the vendor
// 0x046D asked for by kHidpp.
VirtualInterfaceSpec plain(std::string key) {
    VirtualInterfaceSpec spec;
    spec.key = std::move(key);
    spec.kind = Kind::plain;
    spec.properties = VirtualInterfaceSpec::defaultProperties(Kind::plain, 0x0001, "Other Mouse");
    spec.properties.vendorId = 0x1234;
    return spec;
}

// HID++'s vendor collection, as the mouse service asks for it.
const std::vector<HidMatching> kHidpp = {HidMatching{0x046D, 0xFF00, 2, std::nullopt}};

// The root feature's ping of device index 1 (function 1, software id A),
// and the start of its answer.
const std::vector<std::uint8_t> kPing = test::hex("11 01 00 1A 00 00 5A 00 00 00 00 00 00 00 00 00 00 00 00 00");

class HidrawManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<sim::SimHid> hid = sim::SimHid::create();
    std::shared_ptr<RunLoop> loop = RunLoop::create("hid", clock);
    std::unique_ptr<testing::HidrawWorld> world;
    std::shared_ptr<HidManager> manager;
    std::vector<std::string> seen;  // "+key" and "-key" by product name
    // Holding the devices keeps removed ones alive, so a returning device cannot reuse an old
    // address. The tests that compare pointers to prove a new object was made depend on this.
    std::vector<std::shared_ptr<HidDevice>> matched;
    std::vector<Subscription> subscriptions;

    // Both devices exist before the manager does, so they count as present rather than newly
    // plugged. The handlers are registered here but the manager is left unscheduled: each test
    // picks the moment when reports may start.
    void SetUp() override {
        ASSERT_TRUE(hid->add(receiver("bolt", 0xC548)));
        ASSERT_TRUE(hid->add(plain("other")));
        world = std::make_unique<testing::HidrawWorld>(hid, clock);
        manager = world->system->createManager();
        manager->setMatching(kHidpp);
        subscriptions.push_back(manager->onMatched([this](const std::shared_ptr<HidDevice>& d) {
            EXPECT_TRUE(loop->isCurrent());
            seen.push_back("+" + std::to_string(*d->properties().productId));
            matched.push_back(d);
        }));
        subscriptions.push_back(manager->onRemoved([this](const std::shared_ptr<HidDevice>& d) {
            EXPECT_TRUE(loop->isCurrent());
            seen.push_back("-" + std::to_string(*d->properties().productId));
        }));
    }
    // The handlers capture the fixture, so their subscriptions end first. The manager goes next,
    // before the world whose system created it.
    void TearDown() override {
        subscriptions.clear();
        manager.reset();
        world.reset();
    }
    // Everything the virtual devices and the folders did reaches the loop.
    void settle() {
        // The flush has to come first: it pushes out what the virtual devices did, and the loop
        // can then pick it up in the same call. The other way round, the loop could go idle before
        // the change reached it.
        world->mirror->flush();
        loop->runUntilIdle();
    }
};

TEST_F(HidrawManagerTest, PresentDevicesAreMatchedOnTheLoopWithTheirProperties) {
    // The list of present devices can be asked for before scheduling; only the handlers stay
    // silent until then.
    auto present = manager->devices();
    ASSERT_EQ(present.size(), 1u) << "the other vendor's mouse does not match";
    EXPECT_EQ(present[0]->properties(),
              (HidDeviceProperties{0x046D, 0xC548, "USB", "USB Receiver",
                                   std::vector<HidUsagePair>{{0xFF00, 1}, {0xFF00, 2}}}));
    loop->runUntilIdle();
    EXPECT_TRUE(seen.empty()) << "nothing before the manager is scheduled";

    manager->schedule(loop);
    settle();
    EXPECT_EQ(seen, std::vector<std::string>{"+" + std::to_string(0xC548)});
    EXPECT_EQ(matched[0], present[0]) << "the same object for the same interface";
    EXPECT_EQ(manager->devices(), present);
    settle();
    EXPECT_EQ(seen.size(), 1u) << "reported once";
}

TEST_F(HidrawManagerTest, RequestsAndAnswersTravelThroughTheNode) {
    manager->schedule(loop);
    settle();
    ASSERT_EQ(matched.size(), 1u);
    auto device = matched[0];
    EXPECT_EQ(device->setOutputReport(0x11, kPing), HidStatus::fromErrno(EBADF)) << "not open yet";
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> reports;
    // The buffer of 64 bytes is larger than the 20-byte answer, so this subscription sees the
    // whole report. It is made before open() and still receives what arrives afterwards.
    auto input = device->onInputReport(64, [&](std::uint32_t id, std::span<const std::uint8_t> report) {
        EXPECT_TRUE(loop->isCurrent());
        reports.emplace_back(id, std::vector<std::uint8_t>(report.begin(), report.end()));
    });
    ASSERT_EQ(device->open(), HidStatus::success());
    ASSERT_EQ(device->open(), HidStatus::success()) << "opening twice is harmless";
    // Two successful opens leave a single open pair on the node, so one close() further down is
    // enough to release it.
    EXPECT_EQ(world->mirror->openPairs("hidraw0"), 1u);

    ASSERT_EQ(device->setOutputReport(0x11, kPing), HidStatus::success());
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 0x11u) << "numbered reports carry their id in front";
    ASSERT_EQ(reports[0].second.size(), 20u);
    // The answer repeats the first four bytes of the request, then gives 04 05 as the version and
    // returns the 5A that kPing carried in its seventh byte. Only these seven bytes are compared.
    EXPECT_EQ(test::toHex(std::span(reports[0].second).first(7)), test::toHex(test::hex("11 01 00 1A 04 05 5A")))
        << "the virtual mouse answers the ping with its protocol version";
    auto requests = hid->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].interface, "bolt");

    // A short buffer cuts the report.
    std::vector<std::size_t> shortLengths;
    // The same 20-byte answer is cut to 7 bytes for this subscriber. The limit belongs to the
    // subscription, not to the device, since the earlier one asked for 64.
    auto shortInput = device->onInputReport(7, [&](std::uint32_t, std::span<const std::uint8_t> report) {
        shortLengths.push_back(report.size());
    });
    input.cancel();
    ASSERT_EQ(device->setOutputReport(0x11, kPing), HidStatus::success());
    settle();
    EXPECT_EQ(reports.size(), 1u) << "an ended subscription gets nothing";
    EXPECT_EQ(shortLengths, std::vector<std::size_t>{7});

    // The count of open pairs is read only after settle(), when the close has reached the mirror.
    // The second close() at the end checks that closing a closed device does no harm.
    device->close();
    settle();
    EXPECT_EQ(world->mirror->openPairs("hidraw0"), 0u);
    EXPECT_EQ(device->setOutputReport(0x11, kPing), HidStatus::fromErrno(EBADF));
    device->close();
}

TEST_F(HidrawManagerTest, PlugAndUnplugAreReportedOnce) {
    manager->schedule(loop);
    settle();
    ASSERT_TRUE(hid->add(receiver("unifying", 0xC52B)));
    settle();
    ASSERT_EQ(matched.size(), 2u);
    auto unifying = matched[1];
    // Only this receiver is opened, so the two unplugs below cover the removal of an open device
    // and of one that was never opened. Both must yield exactly one removal.
    ASSERT_EQ(unifying->open(), HidStatus::success());

    ASSERT_TRUE(hid->unplug("unifying"));
    settle();
    ASSERT_TRUE(hid->unplug("bolt"));
    settle();
    const auto bolt = std::to_string(0xC548), uni = std::to_string(0xC52B);
    EXPECT_EQ(seen, (std::vector<std::string>{"+" + bolt, "+" + uni, "-" + uni, "-" + bolt}));
    // A removed device object stays usable as a value but answers ENODEV, unlike the EBADF of a
    // device that is merely not open.
    EXPECT_EQ(unifying->open(), HidStatus::fromErrno(ENODEV));
    EXPECT_EQ(unifying->setOutputReport(0x11, kPing), HidStatus::fromErrno(ENODEV));
    EXPECT_TRUE(manager->devices().empty());

    ASSERT_TRUE(hid->plug("bolt"));
    settle();
    ASSERT_EQ(matched.size(), 3u);
    EXPECT_NE(matched[2], matched[0]) << "a device that comes back is a new object";
    EXPECT_EQ(matched[2]->open(), HidStatus::success());
}

TEST_F(HidrawManagerTest, AHangUpOnTheDescriptorIsARemovalAndTheEntryIsNotTakenForANewDevice) {
    manager->schedule(loop);
    settle();
    auto device = matched.at(0);
    ASSERT_EQ(device->open(), HidStatus::success());
    // The device dies while sysfs still lists it: the far end hangs up.
    world->mirror.reset();
    // The loop is run directly because settle() would use the mirror that was just destroyed.
    loop->runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), "-" + std::to_string(0xC548));
    EXPECT_EQ(device->open(), HidStatus::fromErrno(ENODEV));
    EXPECT_TRUE(manager->devices().empty()) << "still listed, but not reported again";
    loop->runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(HidrawManagerTest, ANodeWhosePermissionsChangeAfterARefusedOpenIsReportedAgain) {
    // The refusal is set before the manager is scheduled. Matching does not depend on being able
    // to open the node, so the device is still reported and only open() fails.
    ASSERT_TRUE(hid->setOpenStatus("bolt", HidStatus::fromErrno(EACCES)));
    manager->schedule(loop);
    settle();
    auto refused = matched.at(0);
    EXPECT_EQ(refused->open(), HidStatus::fromErrno(EACCES));

    // udev applies its rule: the node's mode changes.
    ASSERT_TRUE(hid->setOpenStatus("bolt", HidStatus::success()));
    ASSERT_EQ(::chmod((world->mirror->devRoot() / "hidraw0").c_str(), 0660), 0);
    settle();
    const auto bolt = std::to_string(0xC548);
    // The second chance comes as a removal followed by an arrival of the same product, so a client
    // that only handles these two events retries by itself. The new arrival is a different object.
    EXPECT_EQ(seen, (std::vector<std::string>{"+" + bolt, "-" + bolt, "+" + bolt}));
    ASSERT_EQ(matched.size(), 2u);
    EXPECT_NE(matched[1], refused);
    EXPECT_EQ(matched[1]->open(), HidStatus::success());

    // The same kind of mode change on a device that is open must leave it alone; a removal here
    // would cut off a working client.
    ASSERT_EQ(::chmod((world->mirror->devRoot() / "hidraw0").c_str(), 0600), 0);
    settle();
    EXPECT_EQ(seen.size(), 3u) << "an opened device is not reported again";
}

TEST_F(HidrawManagerTest, NothingIsDeliveredWhileUnscheduled) {
    manager->schedule(loop);
    settle();
    auto device = matched.at(0);
    std::size_t reports = 0;
    auto input = device->onInputReport(64, [&](std::uint32_t, std::span<const std::uint8_t>) { ++reports; });
    ASSERT_EQ(device->open(), HidStatus::success());
    // Unscheduling stops delivery but does not close the device: the ping below is still accepted.
    // Its answer and the newly added receiver both stay pending, even though settle() keeps
    // running the loop.
    manager->unschedule();
    ASSERT_EQ(device->setOutputReport(0x11, kPing), HidStatus::success());
    ASSERT_TRUE(hid->add(receiver("unifying", 0xC52B)));
    settle();
    EXPECT_EQ(reports, 0u);
    EXPECT_EQ(seen.size(), 1u);

    manager->schedule(loop);
    settle();
    EXPECT_EQ(reports, 1u) << "the answer waited in the node";
    EXPECT_EQ(seen.size(), 2u) << "the arrival is reported once scheduled again";
}

TEST(HidrawSystem, OpensRealNodesWithErrnoAsTheStatus) {
    testing::TemporaryFolder folder;
    testing::writeFile(folder / "hidraw0", "");
    // An ordinary file stands in for the node, which is enough to check the flags. The result is a
    // descriptor when it is zero or more and a negated errno otherwise, as with -ENOENT below.
    int fd = HidrawSystem::openNode(folder / "hidraw0", hidrawOpenFlags);
    ASSERT_GE(fd, 0);
    // Without O_NONBLOCK a read with nothing to fetch could stall the loop thread; without
    // FD_CLOEXEC the descriptor would leak into programs started by this process.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    EXPECT_EQ(HidrawSystem::openNode(folder / "missing", hidrawOpenFlags), -ENOENT);
    auto system = HidrawSystem::create();
    EXPECT_EQ(system->listenEventAccess(), ListenEventAccess::granted);
}

}  // namespace
}  // namespace kestrilo::platform
