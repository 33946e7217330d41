// Diverted buttons on every virtual mouse that has them: the divert writes,
// button and motion events, giving back, Logi Options+, reconnections, and
// the races of a sync pass with a reconnection and with quitting.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/hidpp/Hidpp.h"
#include "tests/app/mouse/MouseDesk.h"
#include "tests/app/mouse/NamedThread.h"

namespace kestrilo::testing {
namespace {

using platform::sim::HidFault;
constexpr auto reprog = Hidpp::Feature::reprogControlsV4;
constexpr auto setReporting = Hidpp::ReprogControls::setControlReporting;

// The controls of a mouse the system drives, as (cid, button, raw motion).
struct Driven {
    std::uint16_t cid;
    std::string button;
    bool rawXY;
};
std::vector<Driven> driven(const platform::sim::VirtualMouseSpec& spec) {
    std::vector<Driven> out;
    if (!spec.lists(Hidpp::Feature::reprogControlsV4)) return out;
    for (const auto& c : spec.controls) {
        Hidpp::ControlInfo info{c.cid, c.taskId, static_cast<std::uint16_t>(c.flags | c.additionalFlags << 8)};
        const auto rule = Hidpp::button(info);
        if (rule && c.divertable()) out.push_back({c.cid, std::string(rule->button), c.canReportRawXY()});
    }
    return out;
}

std::vector<VirtualMouseCase> miceWithDivertableButtons() {
    std::vector<VirtualMouseCase> out;
    for (auto& m : scenarioMice()) {
        if (!driven(m.spec).empty()) out.push_back(std::move(m));
    }
    return out;
}

class DivertedButtons : public ::testing::TestWithParam<VirtualMouseCase> {
protected:
    void SetUp() override {
        desk.allowDiverting();
        desk.startAndSettle();
    }
    std::vector<std::string> writes() { return desk.sent(m.key, m.index, reprog, setReporting); }
    std::string divertText(const Driven& d, bool divert) {
        return fmt::format("{:02X} {:02X} {:02X} 00 00", d.cid >> 8, d.cid & 0xFF,
                           Hidpp::cidReporting(divert ? Hidpp::Reporting::divert : Hidpp::Reporting::giveBack,
                                               d.rawXY ? Hidpp::RawXY::with : Hidpp::RawXY::without));
    }
    std::string label(const Driven& d, bool divert) {
        return fmt::format("mouse: {} {}: set {} control {:04X}", m.id, m.spec.name, divert ? "divert" : "restore",
                           d.cid);
    }

    const VirtualMouseCase& m = GetParam();
    MouseDesk desk;
};

TEST_P(DivertedButtons, AreDivertedOnceAllowedAndGivenBackWhenNot) {
    std::vector<std::string> expected;
    std::vector<std::string> names;
    for (const auto& d : driven(m.spec)) {
        expected.push_back(divertText(d, true));
        names.push_back(d.button);
        EXPECT_TRUE(desk.logged(label(d, true))) << label(d, true);
        EXPECT_TRUE(desk.hid->mouseState(m.key, m.index)->control(d.cid)->diverted);
    }
    // Each control once, in the mouse's order; controls of other software come after.
    const auto sent = writes();
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_EQ(std::vector(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(desk.mouse(m.id)->divertedButtons, names);

    desk.hid->clearRequests();
    desk.allowDiverting(MouseService::Divert::forbidden);
    desk.settle();
    std::vector<std::string> back;
    for (const auto& d : driven(m.spec)) {
        back.push_back(divertText(d, false));
        EXPECT_TRUE(desk.logged(label(d, false))) << label(d, false);
    }
    EXPECT_EQ(writes(), back);
    EXPECT_TRUE(desk.mouse(m.id)->divertedButtons.empty());
}

TEST_P(DivertedButtons, SendPressesReleasesAndMotionToTheHooks) {
    const auto d = driven(m.spec).front();
    desk.clearEvents();
    ASSERT_TRUE(desk.hid->press(m.key, m.index, d.cid));
    ASSERT_TRUE(desk.hid->move(m.key, m.index, 100, -100));
    ASSERT_TRUE(desk.hid->release(m.key, m.index, d.cid));
    EXPECT_EQ(desk.buttons(), (std::vector<ButtonCall>{{d.button, true, m.id}, {d.button, false, m.id}}));
    if (d.rawXY) {
        const double dpi = static_cast<double>(desk.mouse(m.id)->dpi.value_or(1000));
        const double x = 100.0 / dpi * 25.4 * 10;
        ASSERT_EQ(desk.moves().size(), 1u);
        EXPECT_DOUBLE_EQ(desk.moves()[0].first, x);
        EXPECT_DOUBLE_EQ(desk.moves()[0].second, -x);
    } else {
        EXPECT_TRUE(desk.moves().empty());
    }
}

TEST_P(DivertedButtons, AReconnectionDropsHeldButtonsAndRedivertsASecondLater) {
    const auto d = driven(m.spec).front();
    if (m.key == "g502" || m.key == "anywhere") GTEST_SKIP() << "no receiver link to drop";
    ASSERT_TRUE(desk.hid->press(m.key, m.index, d.cid));
    ASSERT_TRUE(desk.hid->disconnect(m.key, m.index));
    ASSERT_TRUE(desk.hid->connect(m.key, m.index));
    desk.flushHid();
    EXPECT_FALSE(desk.hid->mouseState(m.key, m.index)->control(d.cid)->diverted);  // the mouse forgot
    desk.hid->clearRequests();
    desk.settle();
    EXPECT_TRUE(writes().empty());  // not at once
    desk.pass(MouseService::refreshDelay);
    EXPECT_EQ(writes().front(), divertText(d, true));
    EXPECT_TRUE(desk.hid->mouseState(m.key, m.index)->control(d.cid)->diverted);
    // The press before the reconnection is never released.
    EXPECT_EQ(desk.buttons(), (std::vector<ButtonCall>{{d.button, true, m.id}}));
}

// While Logi Options+ runs nothing is written to the mice: it configures
// them itself as it starts, and a give-back then could undo its own
// diverting. No press reaches the engine; a release still does, so no button
// stays down. Quitting meanwhile writes nothing either, and once Options+ has
// gone the controls are diverted afresh.
TEST_P(DivertedButtons, WhileLogiOptionsRunsNothingIsWrittenAndPressesAreDropped) {
    const auto d = driven(m.spec).front();
    ASSERT_TRUE(desk.hid->press(m.key, m.index, d.cid));
    ASSERT_EQ(desk.buttons().size(), 1u);
    desk.hid->clearRequests();
    desk.allowDiverting(MouseService::Divert::forbidden, MouseService::OptionsPlus::running);
    desk.settle();
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(desk.mouse(m.id)->divertedButtons.empty());
    EXPECT_TRUE(desk.mouse(m.id)->optionsPlusRunning);
    ASSERT_TRUE(desk.hid->release(m.key, m.index, d.cid));
    ASSERT_TRUE(desk.hid->press(m.key, m.index, d.cid));
    EXPECT_EQ(desk.buttons(), (std::vector<ButtonCall>{{d.button, true, m.id}, {d.button, false, m.id}}));
    ASSERT_TRUE(desk.hid->release(m.key, m.index, d.cid));

    // The minute's pass writes nothing either.
    desk.pass(MouseService::passInterval);
    EXPECT_TRUE(writes().empty());

    // Options+ gone: set up afresh.
    desk.allowDiverting();
    desk.settle();
    std::vector<std::string> again;
    for (const auto& each : driven(m.spec)) again.push_back(divertText(each, true));
    const auto sent = writes();
    ASSERT_GE(sent.size(), again.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(again.size())), again)
        << "controls of other software may come after";
}

TEST_P(DivertedButtons, QuittingWhileLogiOptionsRunsWritesNothing) {
    desk.allowDiverting(MouseService::Divert::forbidden, MouseService::OptionsPlus::running);
    desk.settle();
    desk.hid->clearRequests();
    desk.service->restoreAll(MouseService::OptionsPlus::running);
    EXPECT_TRUE(writes().empty());
    for (const auto& d : driven(m.spec)) {
        EXPECT_FALSE(desk.logged(fmt::format("mouse: {}: restore control {:04X} on quit", m.id, d.cid)));
    }
}

TEST_P(DivertedButtons, RestoreAllGivesEveryControlBack) {
    desk.hid->clearRequests();
    desk.service->restoreAll(MouseService::OptionsPlus::notRunning);
    std::vector<std::string> back;
    for (const auto& d : driven(m.spec)) {
        back.push_back(divertText(d, false));
        EXPECT_TRUE(desk.logged(fmt::format("mouse: {}: restore control {:04X} on quit", m.id, d.cid)));
        EXPECT_FALSE(desk.hid->mouseState(m.key, m.index)->control(d.cid)->diverted);
    }
    EXPECT_EQ(writes(), back);
    // A sync still running afterwards neither diverts nor gives back.
    desk.hid->clearRequests();
    desk.allowDiverting(MouseService::Divert::forbidden);
    desk.settle();
    EXPECT_TRUE(writes().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryMouse, DivertedButtons, ::testing::ValuesIn(miceWithDivertableButtons()), caseName);

TEST(DivertedButtonsOfOne, TheMxMasterGestureButtonIsDivertedWithRawMotion) {
    MouseDesk desk;
    desk.allowDiverting();
    desk.startAndSettle();
    const auto sent = desk.sent("bolt", 1, reprog, setReporting);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "00 C3 33 00 00");  // gesture button, with raw motion
    EXPECT_EQ(sent[1], "00 C4 33 00 00");  // mode shift, which reports raw motion too
    EXPECT_TRUE(desk.logged("mouse: c548-1 MX Master 3S: set divert control 00C3"));
    EXPECT_TRUE(desk.logged("mouse: c548-1 MX Master 3S divertable [gesture (cid 00C3), modeShift (cid 00C4)]"));
    // One event releasing the mode shift and pressing the gesture button:
    // the release is reported first.
    desk.clearEvents();
    ASSERT_TRUE(desk.hid->press("bolt", 1, 0x00C4));
    ASSERT_TRUE(desk.hid->press("bolt", 1, 0x00C3));
    ASSERT_TRUE(desk.hid->release("bolt", 1, 0x00C4));
    EXPECT_EQ(desk.buttons(), (std::vector<ButtonCall>{{"modeShift", true, "c548-1"},
                                                       {"gesture", true, "c548-1"},
                                                       {"modeShift", false, "c548-1"}}));
}

TEST(DivertedButtonsOfOne, NeitherTheKeyboardNorAMouseWithoutControlsIsWrittenTo) {
    MouseDesk desk;
    desk.allowDiverting();
    desk.startAndSettle();
    struct Row {
        std::string key;
        std::uint8_t index;
        std::string id;
    };
    // The keyboard beside the MX Master lists 25 controls, none of them ours;
    // the G mice list no reprogrammable controls at all.
    for (const auto& row : std::vector<Row>{{"bolt", 2, "c548-2"}, {"lightspeed", 1, "c547-1"},
                                            {"lightspeed-2", 1, "c547-1.2"}, {"g502", 0xFF, "c08b-255"}}) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(desk.sent(row.key, row.index, reprog, setReporting).empty());
        EXPECT_TRUE(desk.mouse(row.id)->divertedButtons.empty());
    }
    EXPECT_TRUE(desk.logged("mouse: c548-2 MX Keys S divertable []"));
    EXPECT_EQ(desk.sent("lightspeed", 1, reprog, Hidpp::ReprogControls::getCount).size(), 0u);
    // The mouse beside the keyboard is diverted as always.
    EXPECT_EQ(desk.mouse("c548-1")->divertedButtons, (std::vector<std::string>{"gesture", "modeShift"}));
}

TEST(DivertedButtonsOfOne, ControlsLeftDivertedByOtherSoftwareArePutBack) {
    MouseDesk desk;
    desk.allowDiverting();
    desk.startAndSettle();
    // The MX Anywhere 3S comes with its back button diverted and its forward
    // button remapped by another program.
    EXPECT_TRUE(desk.logged("mouse: ble-b037 MX Anywhere 3S: reset control 0053 left diverted by other software "
                            "(flags 01, remap 0000)"));
    EXPECT_TRUE(desk.logged("mouse: ble-b037 MX Anywhere 3S: reset control 0056 left diverted by other software "
                            "(flags 00, remap 0052)"));
    const auto mouse = desk.hid->mouseState("anywhere");
    EXPECT_FALSE(mouse->control(0x0053)->diverted);
    EXPECT_NE(mouse->control(0x0056)->remap, 0x0052);
}

TEST(DivertedButtonsFaults, ALostFeatureLookupIsTriedAgainAtTheNextSync) {
    MouseDesk desk;
    desk.startAndSettle();
    // The mouse goes and comes back while its lookups get no answer.
    ASSERT_TRUE(desk.hid->disconnect("bolt", 1));
    desk.pass(MouseService::refreshDelay);
    ASSERT_FALSE(desk.mouse("c548-1")->online);
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1, .feature = 0x0000,
                                            .function = Hidpp::Root::getFeature}));
    ASSERT_TRUE(desk.hid->connect("bolt", 1));
    desk.pass(MouseService::refreshDelay);
    desk.allowDiverting();
    desk.settle();
    EXPECT_TRUE(desk.sent("bolt", 1, reprog, setReporting).empty());
    // Once the mouse answers again, the next sync finds and diverts its controls.
    ASSERT_TRUE(desk.hid->clearFaults("bolt"));
    desk.pass(HidppChannel::requestTimeout);
    desk.allowDiverting();
    desk.settle();
    const auto sent = desk.sent("bolt", 1, reprog, setReporting);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "00 C3 33 00 00");
    EXPECT_TRUE(desk.hid->mouseState("bolt", 1)->control(0x00C3)->diverted);
}

TEST(DivertedButtonsFaults, AReconnectionDuringASyncIsServedByTheNextOne) {
    MouseDesk desk;
    desk.allowDiverting();
    desk.startAndSettle();
    // Reconnect; the sync that re-diverts then stops at its first reporting
    // read of another control, and the mouse reconnects again meanwhile.
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1, .feature = reprog,
                                            .function = Hidpp::ReprogControls::getControlReporting, .times = 1}));
    ASSERT_TRUE(desk.hid->disconnect("bolt", 1));
    ASSERT_TRUE(desk.hid->connect("bolt", 1));
    desk.flushHid();
    desk.clock->advance(MouseService::refreshDelay);
    ASSERT_TRUE(desk.awaitLostRequest("bolt"));
    ASSERT_TRUE(desk.hid->disconnect("bolt", 1));
    ASSERT_TRUE(desk.hid->connect("bolt", 1));
    desk.flushHid();
    ASSERT_FALSE(desk.hid->mouseState("bolt", 1)->control(0x00C3)->diverted);
    desk.settle();
    desk.pass(MouseService::refreshDelay);
    EXPECT_TRUE(desk.hid->mouseState("bolt", 1)->control(0x00C3)->diverted);
    desk.clearEvents();
    ASSERT_TRUE(desk.hid->press("bolt", 1, 0x00C3));
    EXPECT_EQ(desk.buttons(), (std::vector<ButtonCall>{{"gesture", true, "c548-1"}}));
}

TEST(DivertedButtonsFaults, QuittingDuringASyncLeavesNoButtonDiverted) {
    MouseDesk desk;
    desk.startAndSettle();
    // Diverting is allowed; the sync's first divert write to the MX Master
    // gets no answer, and the program quits meanwhile.
    ASSERT_TRUE(desk.hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1, .feature = reprog,
                                            .function = setReporting, .times = 1}));
    desk.hid->clearRequests();
    desk.allowDiverting();
    ASSERT_TRUE(desk.awaitLostRequest("bolt"));
    NamedThread<bool> quit("main", [&] {
        desk.service->restoreAll(MouseService::OptionsPlus::notRunning);
        return true;
    });
    // Until quitting has forbidden diverting (it then waits for the channel).
    while (desk.service->requested().divert == MouseService::Divert::allowed) std::this_thread::yield();
    desk.settle();
    desk.finish(quit, "main");
    EXPECT_TRUE(quit.get());
    const auto sent = desk.sent("bolt", 1, reprog, setReporting);
    EXPECT_EQ(std::ranges::count(sent, "00 C4 33 00 00"), 0) << "diverted after quitting";
    EXPECT_EQ(std::ranges::count(sent, "00 C3 22 00 00"), 1);
    const auto mouse = desk.hid->mouseState("bolt", 1);
    EXPECT_FALSE(mouse->control(0x00C3)->diverted);
    EXPECT_FALSE(mouse->control(0x00C4)->diverted);
    EXPECT_TRUE(desk.logged("mouse: c548-1: restore control 00C3 on quit"));
}

}  // namespace
}  // namespace kestrilo::testing
