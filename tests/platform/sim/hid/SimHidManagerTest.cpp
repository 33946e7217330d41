/*
 * Checks the simulated HID manager and its devices as a client meets them: which devices match,
 * when callbacks arrive and what answers a written report. The effects of a plug, a write or a
 * hand event are delivered by the loop, so the tests turn it between an action and the check.
 * Callbacks gather in matched and removed, and take() hands over the reports gathered for a
 * device; both are emptied before the step being measured. The last test runs a real loop on a
 * second thread in place of the fixture's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/runtime/Future.h"
#include "platform/sim/hid/SimHidDevice.h"
#include "tests/platform/sim/hid/SimHidFixture.h"

namespace kestrilo::platform::sim::test {
namespace {

// Sorting makes the comparison independent of the order in which devices are reported. The static
// cast holds because the managers here come from the simulated HID; another kind of HidDevice must
// not be passed.
std::vector<std::string> keysOf(const std::vector<std::shared_ptr<HidDevice>>& devices) {
    std::vector<std::string> keys;
    for (const auto& d : devices) keys.push_back(std::static_pointer_cast<SimHidDevice>(d)->key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

using Keys = std::vector<std::string>;
using Hexes = std::vector<std::string>;

TEST(HidMatching, Dictionaries) {
    const HidDeviceProperties receiver{0x046D, 0xC548, "USB", "USB Receiver",
                                       std::vector<HidUsagePair>{{0xFF00, 1}, {0xFF00, 2}}};
    const HidDeviceProperties bare{0x046D, 0xC548, std::nullopt, std::nullopt, std::nullopt};
    // Page 0xFF00 and usage 2 are both present but in different pairs. A matcher that looked for
    // each value separately would accept this device, which is what the second row rules out.
    const HidDeviceProperties halfPair{0x046D, 0xC548, "USB", std::nullopt,
                                       std::vector<HidUsagePair>{{0xFF00, std::nullopt}, {std::nullopt, 2}}};
    struct Row {
        const char* comment;
        HidMatching matching;
        const HidDeviceProperties* device;
        bool matches;
    };
    // Keys left out of a matching place no demand on the device, while a key that is given fails
    // when the device lacks that property. So {} accepts bare, but a transport or a usage page
    // does not.
    const std::vector<Row> rows = {
        {"page and usage in one pair", {.vendorId = 0x046D, .usagePage = 0xFF00, .usage = 2}, &receiver, true},
        {"the usage must be in the same pair", {.usagePage = 0xFF00, .usage = 2}, &halfPair, false},
        {"page alone", {.usagePage = 0xFF00}, &halfPair, true},
        {"another vendor", {.vendorId = 0x1532}, &receiver, false},
        {"transport exactly", {.transport = "USB"}, &receiver, true},
        {"transport is case-sensitive", {.transport = "usb"}, &receiver, false},
        {"a missing transport does not match", {.transport = "USB"}, &bare, false},
        {"missing usage pairs do not match", {.usagePage = 0xFF00}, &bare, false},
        {"no keys match everything", {}, &bare, true},
    };
    for (const auto& row : rows) EXPECT_EQ(row.matching.matches(*row.device), row.matches) << row.comment;
}

using SimHidManagerTest = SimHidFixture;

TEST_F(SimHidManagerTest, PresentSetAndMatchedCallbacks) {
    const Keys expected = {"anywhere", "bolt", "g502", "k380", "lightspeed", "lightspeed-2", "unifying"};
    EXPECT_EQ(keysOf(manager->devices()), expected)
        << "HID++ interfaces and Bluetooth devices of Logitech; not the receiver's keyboard, another vendor or unplugged";
    EXPECT_EQ(keysOf(matched), expected) << "scheduling reports every present device once";
    const auto present = manager->devices();
    // This compares the shared pointers themselves, not the keys: a device from devices() and the
    // one given to the callback must be a single object, so that state such as being open is
    // shared.
    for (const auto& d : present) {
        EXPECT_NE(std::find(matched.begin(), matched.end(), d), matched.end()) << "the same object both ways";
    }

    const auto props = device("bolt")->properties();
    EXPECT_EQ(props.vendorId, 0x046D);
    EXPECT_EQ(props.productId, 0xC548);
    EXPECT_EQ(props.transport, "USB");
    EXPECT_EQ(props.product, "USB Receiver");
    EXPECT_EQ(props.usagePairs, (std::vector<HidUsagePair>{{0xFF00, 1}, {0xFF00, 2}}));
    EXPECT_EQ(device("anywhere")->properties().transport, "Bluetooth Low Energy");
}

TEST_F(SimHidManagerTest, RescheduleReportsThePresentSetAgain) {
    // The fixture has already scheduled the manager once, so the earlier reports are dropped to
    // count the new ones alone.
    matched.clear();
    manager->schedule(loop);
    EXPECT_TRUE(matched.empty()) << "nothing before the loop turns";
    loop->runUntilIdle();
    EXPECT_EQ(matched.size(), 7u) << "devices the client may already have opened come again";
}

TEST_F(SimHidManagerTest, PlugAndUnplugOnTheLoop) {
    matched.clear();
    ASSERT_TRUE(hid->plug("nano"));
    EXPECT_TRUE(matched.empty()) << "delivered on the loop, not inside plug";
    loop->runUntilIdle();
    EXPECT_EQ(keysOf(matched), Keys{"nano"});
    EXPECT_EQ(device("nano")->properties().productId, 0xC534);

    // The pointer is kept across the unplug to show that the object outlives its hardware: calls
    // on it are still allowed and return ENODEV for both a write and a new open.
    auto bolt = open("bolt");
    ASSERT_TRUE(hid->unplug("bolt"));
    loop->runUntilIdle();
    EXPECT_EQ(keysOf(removed), Keys{"bolt"});
    EXPECT_EQ(removed[0], bolt);
    EXPECT_EQ(bolt->setOutputReport(0x11, padded(hex("11 01 00 1A 00 00 5A"))), HidStatus::fromErrno(ENODEV));
    EXPECT_EQ(bolt->open(), HidStatus::fromErrno(ENODEV));
    EXPECT_FALSE(hid->press("bolt", 1, 0x00C3)) << "an unplugged receiver's mice are out of reach";
    // Looking a device up by key finds present ones only, so the result is null while the old
    // pointer is still held.
    EXPECT_FALSE(device("bolt"));

    matched.clear();
    ASSERT_TRUE(hid->plug("bolt"));
    loop->runUntilIdle();
    ASSERT_EQ(matched.size(), 1u);
    // The old pointer stays alive here, so its address cannot be reused and the inequality really
    // proves a second object.
    EXPECT_NE(matched[0], bolt) << "a device that comes back is a new object";
    EXPECT_FALSE(hid->plug("bolt")) << "plugged in already";
    EXPECT_FALSE(hid->unplug("nowhere"));
}

TEST_F(SimHidManagerTest, UnscheduledManagerGetsNothing) {
    manager->unschedule();
    matched.clear();
    ASSERT_TRUE(hid->plug("nano"));
    loop->runUntilIdle();
    EXPECT_TRUE(matched.empty());
    // Seven devices were present at the start and nano makes eight. Unscheduling stops the
    // callbacks, not the query.
    EXPECT_EQ(keysOf(manager->devices()).size(), 8u) << "the present set still answers";
}

TEST_F(SimHidManagerTest, RepliesComeOnTheLoopNeverInsideTheWrite) {
    auto bolt = open("bolt");
    // The bytes are report id 11, device index 01, feature index 00, function 1 with software id
    // A, then three parameters. The reply repeats the first four bytes, gives protocol version 04
    // 05 and echoes 5A, so it can be matched to its request.
    const auto ping = padded(hex("11 01 00 1A 00 00 5A"));
    ASSERT_TRUE(bolt->setOutputReport(0x11, ping).ok());
    EXPECT_TRUE(take("bolt").empty()) << "no reply from inside the write";
    loop->runUntilIdle();
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 00 1A 04 05 5A")});
}

TEST_F(SimHidManagerTest, WhoAnswersWhichIndex) {
    auto bolt = open("bolt");
    auto g502 = open("g502");
    // The Bluetooth mouse opens only with this access granted, so it has to be set before the open
    // on the next line.
    hid->setListenEventAccess(ListenEventAccess::granted);
    auto anywhere = open("anywhere");
    struct Row {
        const char* comment;
        std::shared_ptr<HidDevice> device;
        const char* key;
        const char* request;
        Hexes replies;
    };
    // A receiver answers for an index it cannot serve with a short report: 10, the index, 8F, the
    // feature and function bytes of the request, then the error code. Index 4 thus gives 10 04 8F
    // 00 1A 08 00. A mouse that is addressed wrongly over its own cable sends nothing at all.
    const std::vector<Row> rows = {
        {"receiver: the mouse at 1", bolt, "bolt", "11 01 00 1A 00 00 5A", {reply("11 01 00 1A 04 05 5A")}},
        {"receiver: the keyboard at 2 answers as well", bolt, "bolt", "11 02 00 1A 00 00 5A",
         {reply("11 02 00 1A 04 05 5A")}},
        {"receiver: nothing paired at 4 (1.0 unknown device)", bolt, "bolt", "11 04 00 1A 00 00 5A",
         {"10 04 8F 00 1A 08 00"}},
        {"receiver: paired at 3 but switched off (1.0 resource error)", bolt, "bolt", "11 03 00 1A 00 00 5A",
         {"10 03 8F 00 1A 09 00"}},
        {"receiver: itself at FF is no HID++ 2.0 device", bolt, "bolt", "11 FF 00 1A 00 00 5A", {"10 FF 8F 00 1A 01 00"}},
        {"cable mouse: answers at FF", g502, "g502", "11 FF 00 1A 00 00 5A", {reply("11 FF 00 1A 04 05 5A")}},
        {"cable mouse: silent at 1", g502, "g502", "11 01 00 1A 00 00 5A", {}},
        {"Bluetooth mouse: answers at FF", anywhere, "anywhere", "11 FF 00 0A 1B 04", {reply("11 FF 00 0A 09 00 05")}},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(send(row.device, row.request).ok()) << row.comment;
        EXPECT_EQ(take(row.key), row.replies) << row.comment;
    }
}

TEST_F(SimHidManagerTest, OutputReportsNeedAnOpenDevice) {
    auto bolt = device("bolt");
    EXPECT_EQ(bolt->setOutputReport(0x11, padded(hex("11 01 00 1A"))), HidStatus::fromErrno(EBADF));
    ASSERT_TRUE(bolt->open().ok());
    // The id argument says 10 while the buffer starts with 11. The device is open at this point,
    // so the mismatch is what fails and not the EBADF check above.
    EXPECT_EQ(bolt->setOutputReport(0x10, padded(hex("11 01 00 1A"))), HidStatus::fromErrno(EINVAL))
        << "the report must begin with its id";
    bolt->close();
    EXPECT_EQ(bolt->setOutputReport(0x11, padded(hex("11 01 00 1A"))), HidStatus::fromErrno(EBADF));
}

TEST_F(SimHidManagerTest, BluetoothNeedsTheListenEventPermission) {
    auto anywhere = device("anywhere");
    EXPECT_EQ(hid->listenEventAccess(), ListenEventAccess::unknown);
    EXPECT_EQ(anywhere->open(), HidStatus::fromErrno(EACCES));
    EXPECT_TRUE(device("bolt")->open().ok()) << "a receiver's vendor interface needs no permission";

    // With no answer prepared the request returns false and leaves the question open, which is why
    // the next request can still be granted. Both requests count, hence the 2 below.
    EXPECT_FALSE(hid->requestListenEventAccess()) << "unanswered";
    hid->setAccessAnswer(ListenEventAccess::granted);
    EXPECT_TRUE(hid->requestListenEventAccess());
    EXPECT_EQ(hid->accessRequests(), 2);
    EXPECT_TRUE(anywhere->open().ok());

    // The access is now decided, so the prepared grant is not consulted. Only an undecided state
    // takes its value from the prepared answer.
    hid->setListenEventAccess(ListenEventAccess::denied);
    hid->setAccessAnswer(ListenEventAccess::granted);
    EXPECT_FALSE(hid->requestListenEventAccess()) << "an answer once given stays";
    EXPECT_EQ(describe(ListenEventAccess::unknown), "not asked yet");

    // A forced status takes the place of the normal outcome of open(), even for a device that
    // opened without trouble above.
    ASSERT_TRUE(hid->setOpenStatus("bolt", HidStatus::fromErrno(EBUSY)));
    EXPECT_EQ(device("bolt")->open(), HidStatus::fromErrno(EBUSY));
}

TEST_F(SimHidManagerTest, ConnectionNotificationsAndReconnection) {
    auto bolt = open("bolt");
    ASSERT_TRUE(send(bolt, "11 01 09 3A 00 C3 33 00 00").ok());  // divert the gesture button
    take("bolt");
    ASSERT_TRUE(hid->disconnect("bolt", 1));
    ASSERT_TRUE(hid->connect("bolt", 3));
    EXPECT_TRUE(take("bolt").empty()) << "delivered on the loop";
    loop->runUntilIdle();
    // In these notifications the byte after 04 has bit 40 set when the link is down, and the last
    // two bytes are the wpid with its low byte first: 34 B0 is B034.
    EXPECT_EQ(take("bolt"), (Hexes{"10 01 41 04 40 34 B0", "10 03 41 04 00 43 B0"}))
        << "link down at 1 (wpid B034), up at 3 (wpid B043)";
    EXPECT_FALSE(hid->press("bolt", 1, 0x00C3)) << "a switched-off mouse has no hand";
    ASSERT_TRUE(send(bolt, "11 01 00 1A 00 00 5A").ok());
    // The write itself succeeds, since the receiver is still there; the failure shows up in the
    // reply, with code 09 for a paired mouse that is off.
    EXPECT_EQ(take("bolt"), Hexes{"10 01 8F 00 1A 09 00"});

    ASSERT_TRUE(hid->connect("bolt", 1));
    ASSERT_TRUE(hid->connect("bolt", 1)) << "already up: no notification";
    loop->runUntilIdle();
    EXPECT_EQ(take("bolt"), Hexes{"10 01 41 04 00 34 B0"});
    // Reading the reporting state shows the flags as 00 where a kept divert would show 11. The
    // client has to divert again after each reconnection.
    ASSERT_TRUE(send(bolt, "11 01 09 2A 00 C3").ok());
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 09 2A 00 C3 00 00 00")}) << "the reconnected mouse forgot the divert";
}

TEST_F(SimHidManagerTest, ABluetoothMouseDropsItsLinkAndComesBackWhileStillOpen) {
    hid->setListenEventAccess(ListenEventAccess::granted);
    auto anywhere = open("anywhere");
    ASSERT_TRUE(send(anywhere, "11 FF 09 3A 00 C4 33 00 00").ok());  // divert mode shift
    take("anywhere");
    // Disconnecting drops the radio link without unplugging, so the device stays in the present
    // set, the open handle stays valid and writes still return ok. Silence is the only sign the
    // client gets.
    ASSERT_TRUE(hid->disconnect("anywhere"));
    loop->runUntilIdle();
    EXPECT_TRUE(take("anywhere").empty()) << "no receiver to announce it";
    EXPECT_TRUE(hid->isPlugged("anywhere"));
    ASSERT_TRUE(send(anywhere, "11 FF 00 1A 00 00 5A").ok());
    loop->runUntilIdle();
    EXPECT_TRUE(take("anywhere").empty()) << "out of reach: not heard at all";
    EXPECT_FALSE(hid->press("anywhere", std::nullopt, 0x00C4));

    ASSERT_TRUE(hid->connect("anywhere"));
    loop->runUntilIdle();
    EXPECT_TRUE(take("anywhere").empty());
    ASSERT_TRUE(send(anywhere, "11 FF 09 2A 00 C4").ok());
    EXPECT_EQ(take("anywhere"), Hexes{reply("11 FF 09 2A 00 C4 00 00 00")}) << "back, and the divert forgotten";
}

TEST_F(SimHidManagerTest, HandEventsReachTheLoop) {
    auto bolt = open("bolt");
    // A control can be asked for by role or by a hexadecimal id. The id behind a role depends on
    // the mouse, 00C3 here and 00D0 on the next line, and an id the mouse does not have gives
    // nullopt, not an error.
    const auto gesture = hid->control("bolt", std::nullopt, "gesture");
    ASSERT_EQ(gesture, 0x00C3);
    EXPECT_EQ(hid->control("unifying", std::nullopt, "gesture"), 0x00D0) << "by task 00A9";
    EXPECT_EQ(hid->control("bolt", 1, "modeShift"), 0x00C4);
    EXPECT_EQ(hid->control("bolt", 1, "0x0053"), 0x0053);
    EXPECT_EQ(hid->control("bolt", 1, "0x1234"), std::nullopt);

    ASSERT_TRUE(hid->press("bolt", 1, *gesture));
    ASSERT_TRUE(hid->release("bolt", 1, *gesture));
    loop->runUntilIdle();
    EXPECT_TRUE(take("bolt").empty()) << "not diverted: nothing reaches the host";
    // An undiverted press is acted on by the mouse itself and is only counted as native input, so
    // nothing is sent as a report.
    EXPECT_EQ(hid->nativeInput("bolt")->presses.at(0x00C3), 1);

    ASSERT_TRUE(send(bolt, "11 01 09 3A 00 C3 33 00 00").ok());
    take("bolt");
    ASSERT_TRUE(hid->press("bolt", 1, *gesture));
    ASSERT_TRUE(hid->move("bolt", 1, 30, -2));
    ASSERT_TRUE(hid->release("bolt", 1, *gesture));
    loop->runUntilIdle();
    // The first report lists the held control, the second carries the motion as two signed 16-bit
    // values with the high byte first (30 is 00 1E, -2 is FF FE), and the third lists no held
    // control after the release.
    EXPECT_EQ(take("bolt"), (Hexes{reply("11 01 09 00 00 C3"), reply("11 01 09 10 00 1E FF FE"), reply("11 01 09 00")}));
    EXPECT_FALSE(hid->press("bolt", 1, 0x9999)) << "no such control";
}

TEST_F(SimHidManagerTest, DeliveredOnTheThreadThatRunsTheLoop) {
    auto realLoop = RunLoop::create("Kestrilo HID");
    auto other = hid->createManager();
    other->setMatching(serviceMatching());
    Promise<std::thread::id> arrived;
    auto sub = other->onMatched([&arrived](const std::shared_ptr<HidDevice>& d) {
        // Scheduling also reports the devices already present, so the callback waits for nano and
        // ignores the others.
        if (std::static_pointer_cast<SimHidDevice>(d)->key() == "nano") arrived.resolve(std::this_thread::get_id());
    });
    std::thread::id loopThread;
    // The plug below may come before or after this thread schedules the manager. In the first case
    // nano is reported with the present set, in the second as a new device, and both must arrive
    // on this thread.
    std::thread hidThread([&] {
        loopThread = std::this_thread::get_id();
        other->schedule(realLoop);
        realLoop->run();
    });
    ASSERT_TRUE(hid->plug("nano"));
    const auto id = arrived.future().wait();
    // The loop has to be stopped before the join, because run() would not return otherwise. After
    // the join loopThread can be read without a lock, as the writing thread has ended.
    realLoop->stop();
    hidThread.join();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, loopThread);
}

}  // namespace
}  // namespace kestrilo::platform::sim::test
