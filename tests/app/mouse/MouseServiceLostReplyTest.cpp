// One reply lost at the wrong moment must leave no mouse dead, diverted after
// quit, hidden or misconfigured: a table of single faults on the virtual
// devices, each checked while the fault is in the way and once the mouse
// answers again, from the devices' request logs and the published list.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/hidpp/Hidpp.h"
#include "tests/app/mouse/MouseDesk.h"

namespace kestrilo::testing {
namespace {

using platform::sim::HidFault;
namespace Feature = Hidpp::Feature;

DeviceSettings dpiOf(std::int64_t dpi) {
    DeviceSettings s;
    s.dpi = dpi;
    return s;
}

// The settings of the desk: one per model the rows look at.
std::map<std::string, DeviceSettings> deskSettings() {
    return {{"MX Master 3S", dpiOf(1600)}, {"G502 HERO", dpiOf(3200)}};
}

struct Target {
    std::string key;
    std::uint8_t index;
    std::string id;
    std::string name;
    std::int64_t dpi;                  // what its settings make of it
    std::optional<std::uint16_t> cid;  // its gesture button, when it has one
};
const Target master{"bolt", 1, "c548-1", "MX Master 3S", 1600, 0x00C3};
const Target cable{"g502", 0xFF, "c08b-255", "G502 HERO", 3200, std::nullopt};

void expectRecovered(MouseDesk& desk, const Target& t) {
    const auto m = desk.mouse(t.id);
    ASSERT_TRUE(m) << t.id << " is published";
    EXPECT_TRUE(m->online);
    EXPECT_EQ(m->name, t.name);
    EXPECT_EQ(m->dpi, t.dpi) << "its settings were applied";
    EXPECT_EQ(desk.hid->mouseState(t.key, t.index)->dpi.current, t.dpi);
    if (t.key == "g502") EXPECT_EQ(m->onboard, false) << "host mode, as its settings need";
    if (t.cid) {
        EXPECT_TRUE(desk.hid->mouseState(t.key, t.index)->control(*t.cid)->diverted);
        desk.clearEvents();
        ASSERT_TRUE(desk.hid->press(t.key, t.index, *t.cid));
        ASSERT_TRUE(desk.hid->release(t.key, t.index, *t.cid));
        EXPECT_EQ(desk.buttons(), (std::vector<ButtonCall>{{"gesture", true, t.id}, {"gesture", false, t.id}}))
            << "the gesture works at the first try";
    }
}

// Every divertable control of every mouse that answers is given back.
void expectNothingDivertedAfterQuit(MouseDesk& desk) {
    desk.service->restoreAll(MouseService::OptionsPlus::notRunning);
    for (const auto& m : scenarioMice()) {
        if (!desk.hid->isPlugged(m.key)) continue;
        const auto state = desk.hid->mouseState(m.key, m.index);
        for (const auto& c : state->controls) {
            EXPECT_FALSE(c.diverted && (c.cid == 0x00C3 || c.cid == 0x00C4 || c.taskId == 0x00A9))
                << m.id << " control " << c.cid << " still diverted after quit";
        }
    }
}

struct Row {
    const char* moment;
    std::string key;
    HidFault fault;
    Target target;
    bool atStart;  // the fault is there from the start, else from after the first pass
    // With the fault in place: what happens, and what must hold meanwhile.
    std::function<void(MouseDesk&)> during;
};

TEST(LostReplies, EachSingleFaultLeavesTheMouseUsable) {
    const auto ping = [](std::uint8_t device, int times) {
        return HidFault{.kind = HidFault::Kind::silence, .device = device, .feature = 0x0000,
                        .function = Hidpp::Root::ping, .times = times};
    };
    const auto firstPingError = [](HidFault::Kind kind, std::uint8_t code) {
        return HidFault{.kind = kind, .device = 0xFF, .feature = 0x0000, .function = Hidpp::Root::ping, .code = code,
                        .times = 1};
    };
    const std::vector<Row> rows = {
        {"one lost ping on the minute pass", "bolt", ping(1, 1), master, false,
         [](MouseDesk& desk) {
             desk.pass(MouseService::passInterval);
             EXPECT_TRUE(desk.mouse("c548-1")->online) << "one lost ping is no proof the mouse is gone";
             EXPECT_EQ(desk.loggedCount("mouse: c548-1 MX Master 3S offline"), 0u);
         }},
        {"two lost pings: offline, its buttons still on record", "bolt", ping(1, 2), master, false,
         [](MouseDesk& desk) {
             desk.pass(MouseService::passInterval);
             desk.pass(MouseService::refreshDelay);
             EXPECT_FALSE(desk.mouse("c548-1")->online);
             // The diverted button still sends: the event counts, and the
             // mouse is looked for at once rather than at the next pass.
             desk.clearEvents();
             ASSERT_TRUE(desk.hid->press("bolt", 1, 0x00C3));
             ASSERT_TRUE(desk.hid->release("bolt", 1, 0x00C3));
             EXPECT_EQ(desk.buttons().size(), 2u);
             desk.settle();
             EXPECT_TRUE(desk.mouse("c548-1")->online);
         }},
        {"a lost first ping of a cable mouse", "g502", ping(0xFF, 1), cable, true,
         [](MouseDesk& desk) { EXPECT_FALSE(desk.mouse("c08b-255")) << "not found yet"; }},
        // An error from the mouse itself is no word that nothing is there.
        {"a HID++ 1.0 error to a cable mouse's first ping", "g502",
         firstPingError(HidFault::Kind::hidpp10Error, 0x05), cable, true,
         [](MouseDesk& desk) { EXPECT_FALSE(desk.mouse("c08b-255")) << "not found yet"; }},
        {"a HID++ 2.0 error to a cable mouse's first ping", "g502",
         firstPingError(HidFault::Kind::hidpp20Error, 0x05), cable, true,
         [](MouseDesk& desk) { EXPECT_FALSE(desk.mouse("c08b-255")) << "not found yet"; }},
        {"a lost name read at the first read", "g502",
         HidFault{.kind = HidFault::Kind::silence, .feature = Feature::deviceName,
                  .function = Hidpp::DeviceName::getLength, .times = 1},
         cable, true,
         [](MouseDesk& desk) {
             EXPECT_EQ(desk.mouse("c08b-255")->name, "Logitech mouse");
             EXPECT_TRUE(desk.sent("g502", 0xFF, Feature::onboardProfiles, Hidpp::OnboardProfiles::setMode).empty())
                 << "not sent back to its onboard profile before its settings are known";
         }},
        {"a lost give-back when gestures are switched off", "bolt",
         HidFault{.kind = HidFault::Kind::silence, .device = 1, .feature = Feature::reprogControlsV4,
                  .function = Hidpp::ReprogControls::setControlReporting, .times = 1},
         master, false,
         [](MouseDesk& desk) {
             desk.allowDiverting(MouseService::Divert::forbidden);
             desk.settle();
             desk.allowDiverting(MouseService::Divert::forbidden);
             desk.settle();
             EXPECT_FALSE(desk.hid->mouseState("bolt", 1)->control(0x00C3)->diverted) << "tried again";
             desk.allowDiverting(MouseService::Divert::allowed);
             desk.settle();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.moment);
        MouseDesk desk;
        desk.want(deskSettings());
        desk.allowDiverting();
        if (row.atStart) ASSERT_TRUE(desk.hid->addFault(row.key, row.fault));
        desk.startAndSettle();
        if (!row.atStart) ASSERT_TRUE(desk.hid->addFault(row.key, row.fault));
        row.during(desk);
        // The fault has had its way; within the refresh delay the mouse is
        // back as it should be.
        desk.pass(MouseService::refreshDelay);
        expectRecovered(desk, row.target);
        expectRecovered(desk, master);
        expectNothingDivertedAfterQuit(desk);
    }
}

TEST(LostReplies, AGiveBackLostAtQuitIsSentAgain) {
    MouseDesk desk;
    desk.allowDiverting();
    desk.startAndSettle();
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1,
                                            .feature = Feature::reprogControlsV4,
                                            .function = Hidpp::ReprogControls::setControlReporting, .times = 1}));
    desk.giveBackAtQuit();
    const auto mouse = desk.hid->mouseState("bolt", 1);
    EXPECT_FALSE(mouse->control(0x00C3)->diverted);
    EXPECT_FALSE(mouse->control(0x00C4)->diverted);
    EXPECT_TRUE(desk.logged("mouse: c548-1: restore control 00C3 on quit"));
}

// A mouse that takes a divert but answers after the request's time-out
// holds a control the service never heard it take: quit gives it back all
// the same, also while the mouse still answers late.
TEST(LostReplies, ADivertAnsweredTooLateIsGivenBackAtQuit) {
    struct Case {
        const char* comment;
        std::optional<int> times;  // late answers to the mouse's writes; absent: all, quit's too
    };
    const std::vector<Case> cases = {{"the last divert answered late", 1}, {"every write answered late", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        MouseDesk desk;
        desk.allowDiverting();
        ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::late, .device = 1,
                                                .feature = Feature::reprogControlsV4,
                                                .function = Hidpp::ReprogControls::setControlReporting,
                                                .delay = HidppChannel::requestTimeout * 2,
                                                .times = c.times}));
        desk.startAndSettle();
        const auto before = desk.hid->mouseState("bolt", 1);
        ASSERT_TRUE(before->control(0x00C3)->diverted || before->control(0x00C4)->diverted)
            << "the mouse took what the service did not hear it take";
        desk.giveBackAtQuit();
        desk.flushHid();
        desk.pass(HidppChannel::requestTimeout * 4);  // the late answers arrive and are done
        const auto after = desk.hid->mouseState("bolt", 1);
        for (const std::uint16_t cid : {0x00C3, 0x00C4}) {
            if (!before->control(cid)->diverted) continue;
            EXPECT_FALSE(after->control(cid)->diverted) << "control " << cid << " after quit";
            EXPECT_TRUE(desk.logged(fmt::format("mouse: c548-1: restore control {:04X} on quit", cid)) ||
                        desk.logged(fmt::format("mouse: c548-1: restore control {:04X} on quit FAILED", cid)))
                << "control " << cid << ": its give-back is logged";
        }
    }
}

TEST(LostReplies, AHeldButtonTheServiceForgetsIsAbandoned) {
    struct Case {
        const char* comment;
        std::function<void(MouseDesk&)> lose;
    };
    const std::vector<Case> cases = {
        {"the mouse reconnects while the button is down",
         [](MouseDesk& desk) {
             ASSERT_TRUE(desk.hid->disconnect("bolt", 1));
             ASSERT_TRUE(desk.hid->connect("bolt", 1));
             desk.flushHid();
         }},
        {"the mouse stops answering and comes back",
         [](MouseDesk& desk) {
             ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1}));
             desk.pass(MouseService::passInterval);
             desk.pass(MouseService::refreshDelay);
             ASSERT_FALSE(desk.mouse("c548-1")->online);
             ASSERT_TRUE(desk.hid->clearFaults("bolt"));
             desk.service->requestRefresh();
             desk.settle();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        MouseDesk desk;
        desk.allowDiverting();
        desk.startAndSettle();
        ASSERT_TRUE(desk.hid->press("bolt", 1, 0x00C3));
        ASSERT_EQ(desk.buttons().size(), 1u);
        c.lose(desk);
        EXPECT_EQ(desk.forgotten(), (std::vector<ButtonCall>{{"gesture", false, "c548-1"}}));
        desk.pass(MouseService::refreshDelay);
        EXPECT_TRUE(desk.hid->mouseState("bolt", 1)->control(0x00C3)->diverted);
    }
}

}  // namespace
}  // namespace kestrilo::testing
