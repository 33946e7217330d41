// The HID++ channel over a virtual Bolt receiver: replies, errors, time-outs,
// the feature-index cache, late replies and reports that are not answers.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/mouse/HidppChannel.h"
#include "core/hidpp/Hidpp.h"
#include "platform/runtime/ManualClock.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/SimHidDevice.h"
#include "tests/app/mouse/MouseDesk.h"
#include "tests/app/mouse/NamedThread.h"
#include "tests/support/LoopThread.h"

namespace kestrilo::testing {
namespace {

using platform::sim::HidFault;
using platform::sim::HidNoise;
using Reply = HidppChannel::Reply;
using Lookup = HidppChannel::Lookup;

// The device index of the mouse on the receiver. It goes into the second byte of a report, and the
// channel keeps its feature cache per such index.
constexpr std::uint8_t mx = 1;  // the MX Master 3S on the Bolt receiver
// Where the MX Master 3S lists its features (devices.json).
constexpr std::uint8_t reprogIndex = 9;
constexpr std::uint8_t smartShiftIndex = 14;  // 0x2110, read with function 0

// Three parties take part in each test: the thread running it, the HID loop on its own thread, and
// sometimes a caller thread that blocks in the channel. The loop and the channel share one manual
// clock, so a time-out passes only when a test advances it.
class HidppChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = hid->loadScenarioFile(simResource("devices.json"));
        ASSERT_TRUE(loaded) << loaded.error().message;
        manager->setMatching({{.vendorId = 0x046D, .usagePage = 0xFF00, .usage = 2}});
        manager->schedule(hidLoop.loop());
        // The key exists only on the simulated class. The cast holds because the manager was
        // created by the simulator. With no "bolt" in the scenario, device stays null and the next
        // check ends the set-up.
        for (const auto& d : manager->devices()) {
            if (std::static_pointer_cast<platform::sim::SimHidDevice>(d)->key() == "bolt") device = d;
        }
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->open().ok());
        channel = std::make_shared<HidppChannel>(device, LogitechReceiver{0xC548, "Bolt", false}, clock);
        // The lock is needed because reports are handled on the HID loop's thread while the test
        // reads these lists on its own. Capturing this is sound only because TearDown ends the
        // reports before the fixture goes away.
        channel->onEvent = [this](const Hidpp::Bytes& report) {
            std::lock_guard lock(mutex);
            events.push_back(report);
        };
        channel->onConnectionChange = [this](std::uint8_t index) {
            std::lock_guard lock(mutex);
            connections.push_back(index);
        };
        // The channel keeps the registration, so the callback holds it weakly: a shared pointer
        // here would make the two keep each other alive. Both callbacks above are set first, so no
        // report can find them missing.
        channel->setInputReports(device->onInputReport(
            HidppChannel::inputBufferLength,
            [weak = std::weak_ptr(channel)](std::uint32_t id, std::span<const std::uint8_t> report) {
                if (auto c = weak.lock()) c->received(report, id);
            }));
        // Drops whatever the set-up wrote, so that each test counts its requests from zero.
        hid->clearRequests();
    }
    void TearDown() override {
        // Reports end before the loop is joined, and both happen before the members are destroyed,
        // so no callback can touch a fixture that is gone.
        channel->endInputReports();
        hidLoop.join();
    }

    // Counts what the simulator has recorded since the last clearRequests(). Feature lookups and
    // pings count as well as calls.
    std::size_t requestCount() { return hid->requests().size(); }

    // A call on a thread of its own whose reply never comes: the clock is
    // moved past its time-out once it waits.
    template <class R, class F>
    R timingOut(F f, platform::Duration step = HidppChannel::requestTimeout) {
        NamedThread<R> caller("channel caller", std::move(f));
        // The clock may move only once the caller is waiting. Advanced earlier, the time would
        // pass before the caller's wait began, and nothing would move the clock again to end it.
        // This is an EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(caller.awaitWaiting("HID++ reply"));
        clock->advance(step);
        return caller.get();
    }

    // Declared before the loop, which takes it in its initializer; members are initialized in the
    // order of their declaration.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    LoopThread hidLoop{"Kestrilo HID", clock};
    std::shared_ptr<platform::sim::SimHid> hid = platform::sim::SimHid::create();
    std::shared_ptr<platform::HidManager> manager = hid->createManager();
    std::shared_ptr<platform::HidDevice> device;
    std::shared_ptr<HidppChannel> channel;
    // Guards events and connections.
    std::mutex mutex;
    std::vector<Hidpp::Bytes> events;
    std::vector<std::uint8_t> connections;
};

TEST_F(HidppChannelTest, AReplyIsTheMatchingTwentyBytes) {
    const auto reply = channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode);
    ASSERT_TRUE(reply) << reply.error().message;
    // 11 01 0E 0A: device 1, feature index 14, function 0 and our software id;
    // then ratchet (2), auto-disengage 10.
    EXPECT_EQ(test::toHex(*reply), test::toHex(test::padded(test::hex("11 01 0E 0A 02 0A 00"))));
    EXPECT_FALSE(channel->lastError());
}

TEST_F(HidppChannelTest, FeatureIndexesAreAskedOncePerDeviceIndex) {
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4), Lookup(reprogIndex));
    // A lookup has three results: an index, an empty optional when the device answers that it
    // lacks the feature, and an error when no usable answer came. Only the first two are cached.
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::extendedDpi), Lookup(std::nullopt));
    EXPECT_EQ(requestCount(), 2u);
    // Both answers come from the cache now, the missing feature included.
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4), Lookup(reprogIndex));
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::extendedDpi), Lookup(std::nullopt));
    EXPECT_EQ(requestCount(), 2u);
    // Forgetting drops the remembered absence too, so the lookup below costs a third request.
    channel->forget(mx);
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::extendedDpi), Lookup(std::nullopt));
    EXPECT_EQ(requestCount(), 3u);
}

TEST_F(HidppChannelTest, FailuresGiveTheirReasonAndASuccessClearsIt) {
    struct Case {
        HidFault fault;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{.kind = HidFault::Kind::hidpp20Error, .code = 5, .times = 1}, "HID++ 2.0 error 0x05"},
        {{.kind = HidFault::Kind::hidpp10Error, .code = 8, .times = 1}, "HID++ 1.0 error 0x08"},
        {{.kind = HidFault::Kind::writeFails, .status = 5, .times = 1}, "write failed 0x00000005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The fault applies once, so the first call below fails and the second, identical one
        // succeeds.
        ASSERT_TRUE(hid->addFault("bolt", c.fault));
        const auto failed = channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode);
        // The reason is given twice, in the returned reply and in lastError(), and the two must
        // agree.
        EXPECT_EQ(failed, Reply(platform::fail(c.reason)));
        EXPECT_EQ(channel->lastError(), c.reason);
        EXPECT_TRUE(channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode));
        EXPECT_FALSE(channel->lastError());
        ASSERT_TRUE(hid->clearFaults("bolt"));
    }
}

TEST_F(HidppChannelTest, ReportsThatAreNotTheAnswerAreNotTakenForIt) {
    const std::vector<HidNoise> noises = {
        {.otherDevice = true}, {.otherFunction = true}, {.otherSoftwareId = true},
        {.longReports = true}, {.withoutReportId = true},
        {.otherDevice = true, .otherFunction = true, .otherSoftwareId = true, .longReports = true,
         .withoutReportId = true},
    };
    for (std::size_t i = 0; i < noises.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(hid->setNoise("bolt", noises[i]));
        // Without this, the lookup would come from the cache after the first round and would not
        // be tried against the other noises.
        channel->forget(mx);
        EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::smartShift), Lookup(smartShiftIndex));
        const auto reply = channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->size(), Hidpp::longReportLength);
        // Byte 4 is the first one after the report id, device index, feature index and the
        // function with software id: in 11 01 0E 0A 02 it is the 02.
        EXPECT_EQ((*reply)[4], 2);  // ratchet
    }
}

TEST_F(HidppChannelTest, SilenceEndsInNoReplyAndTheLookupIsAskedAgain) {
    // Feature 0x0000 with function 0 is the request that looks up a feature index, so only the
    // first lookup goes unanswered.
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::silence, .feature = 0x0000, .function = 0, .times = 1}));
    const auto lost = timingOut<Lookup>([&] { return channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4); });
    EXPECT_EQ(lost, Lookup(platform::fail("no reply")));
    // After a time-out the channel still allows for a late reply before it repeats the same
    // request. Passing that time here lets the next lookup go out at once; otherwise it would wait
    // on a clock that nobody moves.
    clock->advance(HidppChannel::requestTimeout);  // no late reply came
    // Not cached as missing: the next lookup asks and finds it.
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4), Lookup(reprogIndex));
    EXPECT_EQ(requestCount(), 2u);
}

TEST_F(HidppChannelTest, APingWaitsASecondAndForgetsTheIndexWhenUnanswered) {
    EXPECT_TRUE(channel->ping(mx));
    EXPECT_FALSE(channel->ping(4));  // nothing paired there: the receiver says so at once
    // Fills the cache, so that the lookup after the failed ping shows by its extra request that
    // the index was forgotten.
    ASSERT_TRUE(channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4));
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::silence, .times = 1}));
    hid->clearRequests();
    // A ping has a time-out of its own, so the clock is moved by that instead of the default step.
    EXPECT_FALSE(timingOut<bool>([&] { return channel->ping(mx); }, HidppChannel::pingTimeout));
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4), Lookup(reprogIndex));
    EXPECT_EQ(requestCount(), 2u);  // the ping, then the lookup asked anew
}

// Only the receiver's word that nothing is at an index settles it; an error
// from a device that is there is no such word.
TEST_F(HidppChannelTest, APingTellsAnEmptyIndexFromAFailedAnswer) {
    using Outcome = HidppChannel::PingOutcome;
    struct Case {
        const char* what;
        std::uint8_t index;
        std::optional<HidFault> fault;
        Outcome outcome;
    };
    // The error is bound to the mouse's index, so it seems to come from a device that is there,
    // unlike the cases where the receiver answers for an index by its own state.
    const auto error = [](HidFault::Kind kind, std::uint8_t code) {
        return HidFault{.kind = kind, .device = mx, .code = code, .times = 1};
    };
    // The code decides, not only the kind of error: HID++ 1.0 error 0x08 from the mouse's index
    // means absent, while 0x05 and 0x07 from the same index mean silent.
    const std::vector<Case> cases = {
        {"a mouse that answers", mx, std::nullopt, Outcome::answered},
        {"nothing paired: unknown device", 4, std::nullopt, Outcome::absent},
        {"paired but out of reach: resource error", 3, std::nullopt, Outcome::absent},
        {"the receiver's own index: invalid sub-id", 0xFF, std::nullopt, Outcome::absent},
        {"HID++ 1.0 unknown device from the mouse's index", mx, error(HidFault::Kind::hidpp10Error, 0x08),
         Outcome::absent},
        {"HID++ 1.0 error 0x05", mx, error(HidFault::Kind::hidpp10Error, 0x05), Outcome::silent},
        {"HID++ 1.0 busy", mx, error(HidFault::Kind::hidpp10Error, 0x07), Outcome::silent},
        {"HID++ 2.0 error 0x05", mx, error(HidFault::Kind::hidpp20Error, 0x05), Outcome::silent},
    };
    // Index 3 stays paired but is out of reach, which gives an answer different from index 4,
    // where nothing is paired. Both must count as absent.
    ASSERT_TRUE(hid->disconnect("bolt", 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault) ASSERT_TRUE(hid->addFault("bolt", *c.fault));
        EXPECT_EQ(channel->probe(c.index), c.outcome);
        ASSERT_TRUE(hid->clearFaults("bolt"));
    }
}

TEST_F(HidppChannelTest, InvalidatingEndsAWaitingRequestAndEveryLaterOne) {
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::silence}));
    NamedThread<Reply> caller("channel caller",
                              [&] { return channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode); });
    // The request must already be waiting, or invalidate() would come first and the call would
    // only show the refusal tested further down.
    ASSERT_TRUE(caller.awaitWaiting("HID++ reply"));
    channel->invalidate();
    // The clock has not moved, so it is invalidate() that ended the wait and not the time-out,
    // whose reason would be "no reply".
    EXPECT_EQ(caller.get(), Reply(platform::fail("device closed")));
    const auto sent = requestCount();
    EXPECT_EQ(channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode),
              Reply(platform::fail("device closed")));
    EXPECT_EQ(requestCount(), sent);  // nothing written
}

TEST_F(HidppChannelTest, ALateLookupReplyDoesNotAnswerTheNextLookup) {
    // The lookup of 0x1B04 is answered 0.6 s late; the next lookup, of
    // 0x2110, is answered 0.3 s late, so the first late reply would reach
    // it first if it were taken.
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::late, .feature = 0x0000, .function = 0,
                                       .delay = platform::seconds(0.6), .times = 1}));
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::late, .feature = 0x0000, .function = 0,
                                       .delay = platform::seconds(0.3), .times = 1}));
    EXPECT_EQ(timingOut<Lookup>([&] { return channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4); }),
              Lookup(platform::fail("no reply")));

    NamedThread<Lookup> next("channel caller",
                             [&] { return channel->featureIndex(mx, Hidpp::Feature::smartShift); });
    // It first waits for the late reply it must not take...
    ASSERT_TRUE(next.awaitWaiting("HID++ late reply"));
    // Added to the time-out that has already passed, this reaches the 0.6 s at which the first
    // reply arrives. It ends the wait for the late reply, and only then is the second lookup sent.
    clock->advance(platform::seconds(0.2));
    // ...then asks, and its own answer comes 0.3 s later.
    ASSERT_TRUE(next.awaitWaiting("HID++ reply"));
    clock->advance(platform::seconds(0.3));
    // Had the late reply been taken, the result would be 9, the index of 0x1B04, instead of 14.
    EXPECT_EQ(next.get(), Lookup(smartShiftIndex));
    // Asks once more because a wrong index would also have been cached and returned from then on.
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::smartShift), Lookup(smartShiftIndex));
}

TEST_F(HidppChannelTest, AnOwedReplyThatNeverComesHoldsUpOnlyTheNextSameRequest) {
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::silence, .feature = 0x0000, .function = 0, .times = 1}));
    EXPECT_FALSE(timingOut<Lookup>([&] { return channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4); }));
    // Other requests go out at once.
    EXPECT_TRUE(channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode));
    // Once the drain time is over, the lookup goes out at once too.
    clock->advance(HidppChannel::requestTimeout);
    EXPECT_EQ(channel->featureIndex(mx, Hidpp::Feature::reprogControlsV4), Lookup(reprogIndex));
}

TEST_F(HidppChannelTest, EventsAndNotificationsGoToTheirCallbacksWithoutDisturbingARequest) {
    // The first two bytes are the control id, 0x00C3 with the high byte first: the same control
    // that is pressed below and named in the event.
    const std::uint8_t divert[] = {0x00, 0xC3, 0x33, 0x00, 0x00};
    ASSERT_TRUE(channel->call(mx, reprogIndex, Hidpp::ReprogControls::setControlReporting, divert));
    // Only requests to SmartShift go unanswered, which keeps a call waiting while the other
    // reports come in.
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::silence, .feature = 0x2110, .times = 1}));
    NamedThread<Reply> caller("channel caller",
                              [&] { return channel->call(mx, smartShiftIndex, Hidpp::SmartShift::getMode); });
    ASSERT_TRUE(caller.awaitWaiting("HID++ reply"));
    ASSERT_TRUE(hid->press("bolt", mx, 0x00C3));
    ASSERT_TRUE(hid->connect("bolt", 3));
    // Lets the loop deal with both reports while the call is still waiting, before the time-out is
    // allowed to pass.
    hidLoop.sync();
    clock->advance(HidppChannel::requestTimeout);
    // The call still runs into its time-out, so neither the button event nor the connection notice
    // was taken for its reply.
    EXPECT_EQ(caller.get(), Reply(platform::fail("no reply")));
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    // The fourth byte is 00 where a reply to our own request carries 0A: function 0 with software
    // id 0 marks an event the device sent by itself.
    EXPECT_EQ(test::toHex(events[0]), test::toHex(test::padded(test::hex("11 01 09 00 00 C3"))));
    EXPECT_EQ(connections, std::vector<std::uint8_t>{3});
}

}  // namespace
}  // namespace kestrilo::testing
