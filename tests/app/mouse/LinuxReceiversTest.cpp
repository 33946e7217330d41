// The mouse service over hidraw with the receivers as Linux's Logitech
// drivers show them: beside each receiver's node, one node per paired device
// that speaks HID++ too (writes readdressed to the device, the device's
// reports on both nodes), and the hidpp driver setting the wheel mode of
// every mouse that connects. Each mouse is still one mouse, set up once.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/hidpp/Hidpp.h"
#include "platform/posix/hidraw/HidrawScan.h"
#include "tests/app/mouse/MouseDesk.h"

namespace kestrilo::testing {
namespace {

namespace Feature = Hidpp::Feature;
using platform::sim::HidFault;

constexpr std::uint8_t invertedHighResolution = 0x06;  // what the user's inversion keeps of the driver's mode
constexpr std::uint8_t driversMode = 0x02;             // high resolution, not inverted

MouseDesk::Options onLinux(platform::Duration wheelModeDelay = platform::seconds(1.5)) {
    return MouseDesk::Options{
        .linuxDrivers = platform::SimHidraw::Options{.logitechDrivers = true, .wheelModeDelay = wheelModeDelay}};
}

std::vector<std::string> expectedIds() {
    std::vector<std::string> ids;
    for (const auto& m : scenarioMice()) ids.push_back(m.id);
    std::ranges::sort(ids);
    return ids;
}

std::vector<std::string> publishedIds(MouseDesk& desk) {
    std::vector<std::string> ids;
    for (const auto& m : desk.service->publishedMice()) ids.push_back(m.id);
    return ids;
}

std::vector<platform::HidrawNode> nodes(MouseDesk& desk) {
    return platform::HidrawScan::scan(desk.hidraw->mirror->sysRoot(), desk.hidraw->mirror->devRoot());
}

std::uint8_t wheelMode(MouseDesk& desk, const std::string& key, std::uint8_t index) {
    desk.flushHid();
    return desk.hid->mouseState(key, index)->hiResWheelMode;
}

DeviceSettings invertedMaster() {
    DeviceSettings s;
    s.dpi = 1600;
    s.invertScroll = true;
    return s;
}

TEST(LinuxReceivers, EachMouseIsPublishedOnceUnderItsReceiversIdAndThePairedNodesStayClosed) {
    MouseDesk desk(onLinux());
    desk.startAndSettle();
    EXPECT_EQ(publishedIds(desk), expectedIds());

    // The nodes the receivers' driver made: one per paired device, none opened.
    std::vector<std::string> paired;
    for (const auto& node : nodes(desk)) {
        if (!node.pairedDevice) continue;
        paired.push_back(node.properties.product.value_or("?"));
        EXPECT_EQ(desk.hidraw->mirror->openPairs(node.name), 0u) << node.name;
    }
    std::ranges::sort(paired);
    EXPECT_EQ(paired, (std::vector<std::string>{"Logitech Wireless Keyboard PID:b378", "Logitech Wireless Mouse PID:405e",
                                                "Logitech Wireless Mouse PID:4093", "Logitech Wireless Mouse PID:40a9",
                                                "Logitech Wireless Mouse PID:b034", "Logitech Wireless Mouse PID:b043"}));
}

TEST(LinuxReceivers, OneGestureIsOnePressAndOneRelease) {
    MouseDesk desk(onLinux());
    desk.allowDiverting();
    desk.startAndSettle();
    EXPECT_EQ(desk.sent("bolt", 1, Feature::reprogControlsV4, Hidpp::ReprogControls::setControlReporting),
              (std::vector<std::string>{"00 C3 33 00 00", "00 C4 33 00 00"}))
        << "each control diverted once";
    desk.clearEvents();
    ASSERT_TRUE(desk.hid->press("bolt", 1, 0x00C3));
    ASSERT_TRUE(desk.hid->release("bolt", 1, 0x00C3));
    EXPECT_EQ(desk.buttons(),
              (std::vector<ButtonCall>{{"gesture", true, "c548-1"}, {"gesture", false, "c548-1"}}));
}

TEST(LinuxReceivers, EveryMouseIsOnlineWithItsSettingsWrittenOnceWithinThreeSeconds) {
    MouseDesk desk(onLinux());
    DeviceSettings proX2;
    proX2.dpi = 2400;
    proX2.reportRateHz = 2000;
    desk.want({{"MX Master 3S", invertedMaster()}, {"PRO X 2", proX2}});
    const auto began = desk.clock->now();
    desk.startAndSettle();
    EXPECT_LE(desk.clock->now() - began, platform::seconds(3));

    for (const auto& m : scenarioMice()) {
        const auto info = desk.mouse(m.id);
        ASSERT_TRUE(info) << m.id;
        EXPECT_TRUE(info->online) << m.id;
    }
    EXPECT_EQ(desk.sent("bolt", 1, Feature::adjustableDpi, Hidpp::AdjustableDpi::setSensorDpi).size(), 1u);
    EXPECT_EQ(desk.sent("lightspeed-2", 1, Feature::extendedDpi, 6).size(), 1u);
    EXPECT_EQ(desk.hid->mouseState("bolt", 1)->dpi.current, 1600);
    EXPECT_EQ(desk.hid->mouseState("lightspeed-2", 1)->dpi.current, 2400);
}

// The driver sets the wheel mode 1.5 s after a connection, after the
// service read the mouse that came back: within 3 s the user's direction is
// back, written over the driver's mode with its high-resolution bit kept.
TEST(LinuxReceivers, TheWheelModeTheDriverSetsAfterAConnectionIsInvertedAgainWithinThreeSeconds) {
    MouseDesk desk(onLinux());
    desk.want({{"MX Master 3S", invertedMaster()}});
    desk.startAndSettle();
    EXPECT_EQ(wheelMode(desk, "bolt", 1), invertedHighResolution);

    // At start the driver sets every connected mouse's mode too.
    desk.pass(platform::seconds(1.5));
    EXPECT_EQ(wheelMode(desk, "bolt", 1), driversMode) << "the driver's write at start";
    desk.pass(platform::seconds(1.5));
    EXPECT_EQ(wheelMode(desk, "bolt", 1), invertedHighResolution);

    ASSERT_TRUE(desk.hid->disconnect("bolt", 1));
    desk.pass(MouseService::refreshDelay);
    desk.pass(MouseService::refreshDelay);
    ASSERT_FALSE(desk.mouse("c548-1")->online);
    ASSERT_TRUE(desk.hid->connect("bolt", 1));
    desk.forgetLog();
    desk.pass(MouseService::refreshDelay);  // read back online, still inverted
    ASSERT_TRUE(desk.mouse("c548-1")->online);
    EXPECT_EQ(desk.mouse("c548-1")->invertScroll, true);
    desk.pass(platform::seconds(0.5));
    EXPECT_EQ(wheelMode(desk, "bolt", 1), driversMode) << "the driver's write after the connection";
    desk.pass(platform::seconds(1.5));
    EXPECT_EQ(wheelMode(desk, "bolt", 1), invertedHighResolution);
    EXPECT_TRUE(desk.logged("mouse: c548-1 MX Master 3S: set scroll inverted"));
    EXPECT_EQ(desk.mouse("c548-1")->invertScroll, true);

    // A mouse without settings keeps the mode the driver gave it.
    for (const auto& r : desk.requests("unifying", Feature::hiResWheel)) {
        EXPECT_FALSE(r.softwareId == Hidpp::softwareId && r.function == Hidpp::HiResWheel::setMode);
    }
    EXPECT_EQ(wheelMode(desk, "unifying", 2), driversMode);
}

TEST(LinuxReceivers, AReceiverBackUnderNewNodeNumbersHasItsMiceSetUpWithinThreeSeconds) {
    MouseDesk desk(onLinux());
    desk.want({{"MX Master 3S", invertedMaster()}});
    desk.startAndSettle();
    const auto nodesOf = [&](std::int64_t productId) {
        std::set<std::string> names;
        for (const auto& node : nodes(desk)) {
            if (node.properties.productId == productId) names.insert(node.name);
        }
        return names;
    };
    const auto before = nodesOf(0xC548);

    ASSERT_TRUE(desk.hid->unplug("bolt"));
    desk.flushHid();
    desk.settle();
    ASSERT_FALSE(desk.mouse("c548-1")->online);
    ASSERT_TRUE(desk.hid->editMouse("bolt", 1, [](platform::sim::VirtualMouseSpec& m) { m.dpi.current = 1000; }));
    ASSERT_TRUE(desk.hid->plug("nano"));  // takes the numbers the receiver had
    desk.flushHid();
    ASSERT_TRUE(desk.hid->plug("bolt"));
    desk.flushHid();
    const auto began = desk.clock->now();
    desk.settle();
    EXPECT_NE(nodesOf(0xC548), before);
    EXPECT_LE(desk.clock->now() - began, platform::seconds(3));
    EXPECT_TRUE(desk.mouse("c548-1")->online);
    EXPECT_EQ(desk.hid->mouseState("bolt", 1)->dpi.current, 1600);
    EXPECT_EQ(publishedIds(desk), expectedIds());
}

// Lost, late and refused answers, radio links and plugs at random, the
// driver's write coming anywhere from 50 ms to 1.5 s after a connection:
// the user's settings come out as they went in, each mouse is published
// once, and a last reconnection ends with the user's direction.
TEST(LinuxReceivers, FaultsAndReconnectionsAtRandomLeaveTheSettingsAsTheyWentIn) {
    const std::map<std::string, DeviceSettings> wanted = {{"MX Master 3S", invertedMaster()}};
    const std::vector<std::uint16_t> features = {Feature::root, Feature::hiResWheel, Feature::adjustableDpi,
                                                 Feature::reprogControlsV4, Feature::deviceName};
    const std::vector<HidFault::Kind> kinds = {HidFault::Kind::silence, HidFault::Kind::late,
                                               HidFault::Kind::hidpp20Error};
    for (std::uint32_t seed = 6800; seed < 6806; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
        const auto delay = platform::seconds(0.05 + 0.25 * static_cast<double>(pick(6)));
        MouseDesk desk(onLinux(delay));
        desk.want(wanted);
        desk.allowDiverting();
        desk.startAndSettle();
        for (int step = 0; step < 120; ++step) {
            switch (pick(6)) {
                case 0:
                case 1: {
                    HidFault fault{.kind = kinds[pick(kinds.size())], .feature = features[pick(features.size())],
                                   .times = 1};
                    fault.code = 0x05;
                    fault.delay = platform::seconds(0.6);
                    (void)desk.hid->addFault(pick(2) ? "bolt" : "unifying", fault);
                    break;
                }
                case 2:
                    (void)desk.hid->disconnect("bolt", 1);
                    break;
                case 3:
                    (void)desk.hid->connect("bolt", 1);
                    break;
                case 4:
                    if (pick(4) == 0) {
                        (void)desk.hid->unplug("bolt");
                    } else {
                        (void)desk.hid->plug("bolt");
                    }
                    break;
                default:
                    break;
            }
            desk.pass(platform::seconds(0.5 * static_cast<double>(1 + pick(4))));
        }
        ASSERT_TRUE(desk.hid->clearFaults("bolt"));
        ASSERT_TRUE(desk.hid->clearFaults("unifying"));
        (void)desk.hid->plug("bolt");
        desk.flushHid();
        desk.settle();
        (void)desk.hid->disconnect("bolt", 1);
        desk.pass(MouseService::refreshDelay);
        desk.pass(MouseService::refreshDelay);
        ASSERT_TRUE(desk.hid->connect("bolt", 1));
        for (int i = 0; i < 8; ++i) desk.pass(platform::seconds(0.5));

        EXPECT_EQ(desk.service->requested().wanted, wanted);
        EXPECT_EQ(publishedIds(desk), expectedIds());
        EXPECT_TRUE(desk.mouse("c548-1")->online);
        EXPECT_EQ(wheelMode(desk, "bolt", 1), invertedHighResolution);
        EXPECT_EQ(desk.hid->mouseState("bolt", 1)->dpi.current, 1600);
    }
}

}  // namespace
}  // namespace kestrilo::testing
