// The mouse service on the shipped desk of virtual devices: opening,
// polling, publishing, and the way mice come, go and move.

#include <gtest/gtest.h>

#include "core/json/Writer.h"
#include "tests/app/mouse/MouseDesk.h"
#include "tests/app/mouse/NamedThread.h"

namespace kestrilo::testing {
namespace {

using platform::sim::HidFault;

// Keeps the order and any duplicates of the list, so one comparison checks sorting, completeness
// and that no mouse appears twice.
std::vector<std::string> ids(const std::vector<MouseInfo>& mice) {
    std::vector<std::string> out;
    for (const auto& m : mice) out.push_back(m.id);
    return out;
}

// The record as one line of text, so that a comparison covers the field order and the nulls too.
// The result of the write is dereferenced unchecked: it is meant for records that can be written.
std::string compact(const MouseInfo& m) { return *json::write(m.toJSON(), json::Layout::Compact); }

TEST(MouseServiceStart, OpensTheDevicesPresentBeforeItReturnsAndOnlyOnce) {
    MouseDesk desk;
    // Only start, without settling: the lines checked first must be in the log by the time it
    // returns.
    desk.start();
    // Two LIGHTSPEED receivers of one model: each opened once.
    const std::vector<std::pair<std::string, std::size_t>> opened = {
        {"mouse: Bolt c548 opened", 1},
        {"mouse: LIGHTSPEED c547 opened", 2},
        {"mouse: Unifying c52b opened", 1},
        {"mouse: Receiver c08b opened", 1},
    };
    // Ends just before the usages, so the test does not depend on which ones the device lists;
    // hence the count by prefix below.
    const std::string bluetooth = "mouse: Bluetooth b037 opened (MX Anywhere 3S, Bluetooth Low Energy, usages ";
    const auto startingWith = [&](const std::string& prefix) {
        const auto lines = desk.log();
        return std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
    };
    for (const auto& [line, times] : opened) EXPECT_EQ(desk.loggedCount(line), times) << line;
    EXPECT_EQ(startingWith(bluetooth), 1);
    // The service gets time to do its first work. The same counts afterwards show that no device
    // was opened a second time.
    desk.settle();
    for (const auto& [line, times] : opened) EXPECT_EQ(desk.loggedCount(line), times) << line;
    EXPECT_EQ(startingWith(bluetooth), 1);
    EXPECT_EQ(desk.loggedCount("mouse: Keyboard K380 b342 (Bluetooth Low Energy, usages 1/6 FF43/202) not opened: "
                               "not a mouse"),
              1u);
}

TEST(MouseServiceStart, ABluetoothMouseThatMayNotBeOpenedAsksForInputMonitoringOnce) {
    struct Case {
        platform::ListenEventAccess access;
        std::string word;
        int requests;
    };
    // With access still undecided, the service asks for it exactly once. Once it is denied, it
    // does not ask at all and only logs the failure.
    for (const auto& c : std::vector<Case>{{platform::ListenEventAccess::unknown, "not asked yet", 1},
                                           {platform::ListenEventAccess::denied, "denied", 0}}) {
        SCOPED_TRACE(c.word);
        MouseDesk desk(MouseDesk::Options{.inputMonitoring = false});
        // Set before the start, since the devices present are opened during it.
        desk.hid->setListenEventAccess(c.access);
        desk.startAndSettle();
        EXPECT_EQ(desk.loggedCount("mouse: Bluetooth b037: OPEN FAILED 0x0000000D (Bluetooth Low Energy, Input "
                                   "Monitoring " + c.word + ")"),
                  1u);
        EXPECT_EQ(desk.hid->accessRequests(), c.requests);
        // A device that could not be opened leaves no entry, not even an offline one.
        EXPECT_FALSE(desk.mouse("ble-b037"));
    }
}

TEST(MouseServicePublishing, EveryMouseThatAnswersIsPublishedOnceSortedById) {
    MouseDesk desk;
    desk.startAndSettle();
    const auto list = desk.lastList();
    // The keyboard beside the MX Master answers like a mouse; the second
    // LIGHTSPEED receiver's mouse gets an id of its own.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"ble-b037", "c08b-255", "c52b-2", "c547-1", "c547-1.2", "c548-1",
                                                   "c548-2", "c548-3"}));
    // The list handed out on request must agree with the one last published.
    EXPECT_EQ(ids(desk.service->publishedMice()), ids(list));
    // The first pass publishes once for all eight devices, not once for each mouse it finds.
    EXPECT_EQ(desk.publications(), 1u);

    // Both mice behind the one Bolt receiver, field by field.
    EXPECT_EQ(compact(*desk.mouse("c548-1")),
              R"({"id":"c548-1","name":"MX Master 3S","kind":"mx-master","receiver":"Bolt","online":true,)"
              R"("battery":85,"batteryApproximate":false,"charging":false,"externalPower":false,"full":false,)"
              R"("dpi":1000,"defaultDpi":1000,"dpiMin":200,"dpiMax":8000,"dpiStep":50,"canSetDpi":true,)"
              R"("reportRateHz":null,"supportedReportRatesHz":[],"onboard":null,)"
              R"("divertedButtons":[],"optionsPlusRunning":false,)"
              R"("smartShift":{"supported":true,"wheelMode":"ratchet","auto":true,"sensitivity":10},)"
              R"("invertScroll":false,"invertThumbWheel":false})");
    // Battery, charging, DPI and wheel sensitivity all differ from those of c548-1, so a record
    // filled from the wrong index of the shared receiver would show.
    EXPECT_EQ(compact(*desk.mouse("c548-3")),
              R"({"id":"c548-3","name":"MX Master 3S B","kind":"mx-master","receiver":"Bolt","online":true,)"
              R"("battery":40,"batteryApproximate":false,"charging":true,"externalPower":true,"full":false,)"
              R"("dpi":1600,"defaultDpi":1000,"dpiMin":200,"dpiMax":8000,"dpiStep":50,"canSetDpi":true,)"
              R"("reportRateHz":null,"supportedReportRatesHz":[],"onboard":null,)"
              R"("divertedButtons":[],"optionsPlusRunning":false,)"
              R"("smartShift":{"supported":true,"wheelMode":"ratchet","auto":true,"sensitivity":30},)"
              R"("invertScroll":false,"invertThumbWheel":false})");
    // What is null in the record appears in the log as ? for the report rate and n/a for onboard;
    // an inversion that is false reads as standard.
    EXPECT_TRUE(desk.logged("mouse: c548-1 MX Master 3S online, battery 85%, 1000 DPI, ? Hz, onboard n/a, "
                            "wheel ratchet, scroll standard, thumb wheel standard"));
    // The two mice of the two LIGHTSPEED receivers, each with its own record.
    EXPECT_EQ(desk.mouse("c547-1")->name, "PRO X SUPERLIGHT");
    EXPECT_EQ(desk.mouse("c547-1.2")->name, "PRO X 2");
    EXPECT_EQ(desk.mouse("c547-1.2")->battery, 62);
    EXPECT_EQ(desk.mouse("c547-1.2")->supportedReportRatesHz,
              (std::vector<std::int64_t>{125, 250, 500, 1000, 2000, 4000, 8000}));
    EXPECT_EQ(desk.mouse("c547-1.2")->dpiStep, 10) << "the first range's step";
    EXPECT_EQ(desk.mouse("c548-2")->name, "MX Keys S");
    EXPECT_TRUE(desk.logged("mouse: c547-1 PRO X SUPERLIGHT online, battery 4%, 800 DPI, 1000 Hz, onboard true, "
                            "wheel n/a, scroll n/a, thumb wheel n/a"));
    // The log calls this interface a receiver when it opens; the record says Cable because the
    // mouse answers on it directly, at index 0xFF.
    EXPECT_EQ(desk.mouse("c08b-255")->receiver, "Cable");
    EXPECT_EQ(desk.mouse("ble-b037")->receiver, "Bluetooth");
}

TEST(MouseServicePublishing, TheMinutePassRereadsWithoutAskingWhatDoesNotChange) {
    MouseDesk desk;
    desk.startAndSettle();
    // Requests and log lines of the first read are dropped here, as that read does ask for names
    // and lists. What follows must come from the minute pass alone.
    desk.hid->clearRequests();
    desk.forgetLog();
    desk.pass(MouseService::passInterval);

    const auto bolt = desk.requests("bolt");
    // Guards the loop below, which would pass without checking anything if the pass had sent no
    // request.
    EXPECT_FALSE(bolt.empty());
    for (const auto& r : bolt) {
        EXPECT_NE(r.feature, Hidpp::Feature::deviceName);
        EXPECT_FALSE(r.feature == Hidpp::Feature::extendedDpi && r.function == Hidpp::ExtendedDpi::getDpiList);
        EXPECT_FALSE(r.feature == Hidpp::Feature::extendedReportRate &&
                     r.function == Hidpp::ExtendedReportRate::getRateList);
    }
    // The online line belongs to a mouse coming online, not to each successful read.
    for (const auto& line : desk.log()) EXPECT_EQ(line.find(" online, "), std::string::npos) << line;
    EXPECT_EQ(desk.publications(), 1u);  // nothing changed

    // A change of any field publishes the whole list again.
    ASSERT_TRUE(desk.hid->editMouse("bolt", 1, [](auto& m) { m.unifiedBattery.percent = 84; }));
    desk.pass(MouseService::passInterval);
    // One field of one mouse changed, which makes one more publication, and it carries all eight
    // entries rather than just the changed one.
    EXPECT_EQ(desk.publications(), 2u);
    EXPECT_EQ(desk.lastList().size(), 8u);
    EXPECT_EQ(desk.mouse("c548-1")->battery, 84);
}

TEST(MouseServicePublishing, RequestsDecideWhatAPassDoes) {
    MouseDesk desk;
    desk.startAndSettle();
    // Counts the pings sent since the requests were last cleared, over all interfaces. Both the
    // feature index and the function must match, since other features have functions of the same
    // number.
    const auto pings = [&] {
        std::size_t n = 0;
        for (const auto& r : desk.requests()) n += r.featureIndex == Hidpp::Root::index && r.function == Hidpp::Root::ping;
        return n;
    };
    // A wake that asks for nothing new (diverting is forbidden already, and
    // every mouse's controls are known) does nothing.
    desk.hid->clearRequests();
    desk.allowDiverting(MouseService::Divert::forbidden);
    desk.settle();
    EXPECT_TRUE(desk.requests().empty());

    // Diverting alone pings nothing.
    desk.allowDiverting();
    // The request log needs no clearing first: it was just found empty. That some requests were
    // sent shows the wake did its work, so the absence of pings means something.
    desk.settle();
    EXPECT_EQ(pings(), 0u);
    EXPECT_FALSE(desk.requests().empty());

    // Applying pings only the mice already found, one each.
    desk.hid->clearRequests();
    // Settings for no model at all still count as a request to apply. The eight pings match the
    // eight published devices; empty receiver slots are left out.
    desk.want({});
    desk.settle();
    EXPECT_EQ(pings(), 8u);

    // A refresh pings every index of every interface again.
    desk.hid->clearRequests();
    desk.service->requestRefresh();
    desk.settle();
    // Indexes 1 to 6 of each of the four receivers, 0xFF of the cable and
    // the Bluetooth mouse.
    EXPECT_EQ(pings(), 26u);
}

TEST(MouseServiceMice, AMouseThatStopsAnsweringGoesOfflineOnceAndKeepsItsBattery) {
    MouseDesk desk;
    desk.startAndSettle();
    ASSERT_TRUE(desk.hid->disconnect("bolt", 3));
    desk.pass(MouseService::refreshDelay);
    const auto off = desk.mouse("c548-3");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->online);
    EXPECT_EQ(off->battery, 40);
    // Both were true while the mouse was online. The last battery level is still worth showing,
    // but a claim that it is charging cannot be kept up for a mouse that does not answer.
    EXPECT_FALSE(off->charging);
    EXPECT_FALSE(off->externalPower);
    // Another pass finds the mouse still away; the offline line belongs to the change and must not
    // come again.
    desk.pass(MouseService::passInterval);
    EXPECT_EQ(desk.loggedCount("mouse: c548-3 MX Master 3S B offline"), 1u);
    EXPECT_EQ(ids(desk.lastList()).size(), 8u);  // offline mice stay listed

    ASSERT_TRUE(desk.hid->connect("bolt", 3));
    desk.pass(MouseService::refreshDelay);
    EXPECT_TRUE(desk.mouse("c548-3")->online);
}

TEST(MouseServiceMice, AConnectionNotificationAsksForARefreshOneSecondLater) {
    MouseDesk desk;
    desk.startAndSettle();
    ASSERT_TRUE(desk.hid->disconnect("bolt", 3));
    // Settling without moving the clock: the notification has arrived, but the refresh it asks for
    // is not due. The delay is far shorter than passInterval, so it is not the minute pass that
    // finds the mouse gone below.
    desk.settle();
    EXPECT_TRUE(desk.mouse("c548-3")->online);  // not yet
    desk.pass(MouseService::refreshDelay);
    EXPECT_FALSE(desk.mouse("c548-3")->online);
}

TEST(MouseServiceMice, AMouseOnACableLeavesTheListWhenItsCableIsPulled) {
    MouseDesk desk;
    desk.startAndSettle();
    // The id joins the product id and the device index: index 0xFF is 255 in decimal, hence
    // c08b-255.
    ASSERT_TRUE(desk.mouse("c08b-255"));
    // Found to be a cable: its receiver indexes are not pinged again.
    desk.hid->clearRequests();
    desk.service->requestRefresh();
    desk.settle();
    for (const auto& r : desk.requests("g502")) EXPECT_EQ(r.device, 0xFF);

    ASSERT_TRUE(desk.hid->unplug("g502"));
    desk.settle();
    EXPECT_TRUE(desk.logged("mouse: Receiver c08b closed"));
    EXPECT_TRUE(desk.logged("mouse: c08b-255 cable out"));
    EXPECT_FALSE(desk.mouse("c08b-255"));
    // Eight devices less the one on the cable. A mouse behind a receiver would stay in the list as
    // offline; here the cable was the mouse's only connection, so its entry goes.
    EXPECT_EQ(ids(desk.lastList()).size(), 7u);
}

TEST(MouseServiceMice, UnpluggingAReceiverSendsItsMiceOfflineAndPluggingItBackReturnsThem) {
    MouseDesk desk;
    desk.startAndSettle();
    ASSERT_TRUE(desk.hid->unplug("bolt"));
    // No clock time has to pass here: a closed interface takes its mice offline at once, whereas a
    // radio link change waits for refreshDelay.
    desk.settle();
    EXPECT_TRUE(desk.logged("mouse: Bolt c548 closed"));
    EXPECT_FALSE(desk.mouse("c548-1")->online);
    ASSERT_TRUE(desk.hid->plug("bolt"));
    desk.settle();
    // Once at the start and once after the receiver is put back.
    EXPECT_EQ(desk.loggedCount("mouse: Bolt c548 opened"), 2u);
    EXPECT_TRUE(desk.mouse("c548-1")->online);
}

TEST(MouseServiceMice, AMouseAnsweringOnANewlyOpenedInterfaceCountsAsComingOnline) {
    MouseDesk desk;
    desk.startAndSettle();
    // The next minute pass stops at a ping of the LIGHTSPEED receiver, after
    // the Bolt's mice answered; the Bolt is pulled and put back meanwhile.
    ASSERT_TRUE(desk.hid->addFault("lightspeed", {.kind = HidFault::Kind::silence, .feature = 0x0000,
                                                  .function = Hidpp::Root::ping, .times = 1}));
    // Only the clock moves here, so that the test can catch the pass while it waits for the lost
    // reply.
    desk.clock->advance(MouseService::passInterval);
    // Returns once the ping has been swallowed. By then this pass has already dealt with the Bolt,
    // so pulling it earlier would test an ordinary disconnection instead.
    ASSERT_TRUE(desk.awaitLostRequest("lightspeed"));
    ASSERT_TRUE(desk.hid->unplug("bolt"));
    ASSERT_TRUE(desk.hid->plug("bolt"));
    desk.flushHid();
    desk.settle();
    EXPECT_EQ(desk.loggedCount("mouse: c548-1 MX Master 3S online, battery 85%, 1000 DPI, ? Hz, onboard n/a, "
                               "wheel ratchet, scroll standard, thumb wheel standard"),
              2u);
    // The receiver was away only within one pass, so no offline line came between the two online
    // ones. The arrival has to be recognised by the new interface, not by an earlier offline
    // state.
    EXPECT_EQ(desk.loggedCount("mouse: c548-1 MX Master 3S offline"), 0u);
    EXPECT_TRUE(desk.mouse("c548-1")->online);
}

TEST(MouseServiceStop, StopEndsAWaitAtOnceAndClosesEveryDevice) {
    MouseDesk desk;
    desk.startAndSettle();
    // Without a feature, function or number of times, the fault swallows every request to the
    // receiver, so the service is certain to end up waiting for a reply.
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence}));
    desk.service->requestRefresh();
    ASSERT_TRUE(desk.awaitLostRequest("bolt"));
    desk.service->stop();
    // Without moving the clock: the wait ends because the channel is closed.
    ASSERT_TRUE(ClockSemaphore::awaitSleepers(
        [](const auto& list) {
            // The service's thread is known by its name among those sleeping on the manual clock.
            // The limit of 20 seconds turns a thread that never wakes into a failed test rather
            // than a hanging one.
            return std::ranges::none_of(list, [](const auto& s) { return s.thread == "Kestrilo mouse"; });
        },
        std::chrono::seconds(20)));
    // The service is destroyed first, so the devices are checked as its whole lifetime leaves
    // them.
    desk.service.reset();
    // Every device was closed: a request to one is refused.
    auto manager = desk.hid->createManager();
    manager->setMatching({{.vendorId = 0x046D}});
    for (const auto& d : manager->devices()) {
        // This manager lists the devices without opening them. A report that is accepted would
        // therefore mean the service had left that device open.
        EXPECT_FALSE(d->setOutputReport(0x11, test::padded(test::hex("11 01 00 1A"))).ok());
    }
}

}  // namespace
}  // namespace kestrilo::testing
