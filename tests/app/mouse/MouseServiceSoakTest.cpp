// A long random run on the shipped desk: lost, late and refused replies,
// plugs, radio links and button presses, deterministic from a seed and driven
// by the ManualClock. However it went, once every fault is cleared the desk
// must end well: every mouse that answers published online with its
// settings, no hold left without its end, and nothing diverted after quit.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "core/hidpp/Hidpp.h"
#include "tests/app/mouse/MouseDesk.h"

namespace kestrilo::testing {
namespace {

using platform::sim::HidFault;
namespace Feature = Hidpp::Feature;

constexpr std::uint32_t seed = 20261216;
constexpr int steps = 3000;

// The gesture buttons the hand presses, per mouse.
struct Hand {
    VirtualMouseCase mouse;
    std::vector<std::uint16_t> buttons;
};

std::vector<Hand> hands() {
    std::vector<Hand> out;
    for (auto& m : scenarioMice()) {
        Hand hand{m, {}};
        for (const auto& c : m.spec.controls) {
            if (c.cid == 0x00C3 || c.cid == 0x00C4 || c.taskId == 0x00A9) hand.buttons.push_back(c.cid);
        }
        out.push_back(std::move(hand));
    }
    return out;
}

const std::vector<std::string> interfaces = {"bolt", "lightspeed", "lightspeed-2", "unifying", "g502", "anywhere"};

// The desk of both runs: two models with settings, diverting allowed.
void setUp(MouseDesk& desk) {
    DeviceSettings master;
    master.dpi = 1600;
    DeviceSettings proX2;
    proX2.dpi = 2400;
    proX2.reportRateHz = 2000;
    desk.want({{"MX Master 3S", master}, {"PRO X 2", proX2}});
    desk.allowDiverting();
    desk.startAndSettle();
}

// What a random run leaves behind.
struct Shaken {
    std::set<std::pair<std::string, std::uint16_t>> down;  // what the hand holds
    std::set<std::string> offLink;                         // mice switched off or out of range
};

// `count` random steps from `from`.
Shaken shake(MouseDesk& desk, std::uint32_t from, int count) {
    const auto all = hands();
    Shaken left;
    auto& down = left.down;
    std::mt19937 random(from);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const std::vector<std::uint16_t> features = {Feature::root, Feature::deviceName, Feature::reprogControlsV4,
                                                 Feature::adjustableDpi, Feature::extendedDpi,
                                                 Feature::onboardProfiles, Feature::unifiedBattery};
    const std::vector<HidFault::Kind> kinds = {HidFault::Kind::silence, HidFault::Kind::silence,
                                               HidFault::Kind::late, HidFault::Kind::hidpp20Error};

    for (int step = 0; step < count; ++step) {
        const auto& hand = all[pick(all.size())];
        const auto& m = hand.mouse;
        switch (pick(10)) {
            case 0:
            case 1: {  // one request lost, late or refused
                HidFault fault{.kind = kinds[pick(kinds.size())], .feature = features[pick(features.size())],
                               .times = 1};
                fault.code = 0x05;
                fault.delay = platform::seconds(0.6);
                (void)desk.hid->addFault(interfaces[pick(interfaces.size())], fault);
                break;
            }
            case 2:  // the radio link drops or comes back
                if (pick(2)) {
                    if (desk.hid->disconnect(m.key, m.index)) left.offLink.insert(m.id);
                } else {
                    if (desk.hid->connect(m.key, m.index)) left.offLink.erase(m.id);
                }
                break;
            case 3:  // a receiver or cable pulled or put back
                if (pick(4) == 0) {
                    (void)desk.hid->unplug(m.key);
                } else {
                    (void)desk.hid->plug(m.key);
                }
                break;
            case 4:
            case 5:
            case 6: {  // the hand
                if (hand.buttons.empty()) break;
                const auto cid = hand.buttons[pick(hand.buttons.size())];
                const std::pair<std::string, std::uint16_t> key{m.id, cid};
                if (down.contains(key)) {
                    if (desk.hid->release(m.key, m.index, cid)) down.erase(key);
                } else if (desk.hid->press(m.key, m.index, cid)) {
                    down.insert(key);
                }
                (void)desk.hid->move(m.key, m.index, static_cast<std::int32_t>(pick(200)) - 100, 40);
                break;
            }
            case 7:
                desk.service->requestRefresh();
                break;
            case 8:
                desk.allowDiverting(pick(5) != 0 ? MouseService::Divert::allowed : MouseService::Divert::forbidden);
                break;
            default:
                break;
        }
        desk.pass(pick(8) == 0 ? MouseService::passInterval : MouseService::refreshDelay);
    }

    return left;
}

TEST(MouseSoak, RandomFaultsPlugsAndPressesEndWell) {
    MouseDesk desk;
    setUp(desk);
    const auto all = hands();
    const auto down = shake(desk, seed, steps).down;

    // Every fault cleared, everything plugged in and switched on, every
    // button let go; then the desk settles.
    // Plugged in again in order, the interfaces get back the ids of the desk
    // (a second interface of a product id is numbered by the order of opening).
    for (const auto& key : interfaces) {
        ASSERT_TRUE(desk.hid->clearFaults(key));
        (void)desk.hid->unplug(key);
    }
    desk.flushHid();
    desk.settle();
    for (const auto& key : interfaces) {
        (void)desk.hid->plug(key);
        desk.flushHid();
    }
    for (const auto& hand : all) (void)desk.hid->connect(hand.mouse.key, hand.mouse.index);
    for (const auto& [id, cid] : down) {
        for (const auto& hand : all) {
            if (hand.mouse.id == id) (void)desk.hid->release(hand.mouse.key, hand.mouse.index, cid);
        }
    }
    desk.allowDiverting();
    desk.settle();
    desk.pass(MouseService::refreshDelay);
    desk.pass(MouseService::refreshDelay);
    desk.pass(MouseService::passInterval);

    for (const auto& hand : all) {
        const auto& m = hand.mouse;
        SCOPED_TRACE(m.id);
        const auto info = desk.mouse(m.id);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->online);
        EXPECT_EQ(info->name, m.spec.name);
        const auto state = desk.hid->mouseState(m.key, m.index);
        if (m.spec.name == "MX Master 3S") EXPECT_EQ(state->dpi.current, 1600);
        if (m.spec.name == "PRO X 2") {
            EXPECT_EQ(state->dpi.current, 2400);
            EXPECT_EQ(state->onboardMode, 2) << "host mode, as its settings need";
            EXPECT_EQ(info->reportRateHz, 2000);
        }
        for (const auto cid : hand.buttons) {
            EXPECT_TRUE(state->control(cid)->diverted) << "control " << cid << " works again";
        }
    }

    // Every hold the hooks began has ended: by a release or by being let go.
    std::map<std::pair<std::string, std::string>, int> held;
    for (const auto& b : desk.buttons()) held[{b.deviceId.value_or(""), b.button}] += b.down ? 1 : -1;
    for (const auto& f : desk.forgotten()) {
        auto& count = held[{f.deviceId.value_or(""), f.button}];
        if (count > 0) --count;
    }
    for (const auto& [key, count] : held) EXPECT_LE(count, 0) << key.first << " " << key.second << " stuck";

    desk.service->restoreAll(MouseService::OptionsPlus::notRunning);
    for (const auto& hand : all) {
        const auto state = desk.hid->mouseState(hand.mouse.key, hand.mouse.index);
        for (const auto cid : hand.buttons) {
            EXPECT_FALSE(state->control(cid)->diverted) << hand.mouse.id << " control " << cid << " after quit";
        }
    }
}

// SIGTERM in the middle of it all, faults still set: every gesture control
// a mouse still holds diverted after quit is one whose give-back was tried
// and logged as failed, or, for a mouse out of reach, logged as one that
// could not be given back; never one the quit passed over without a word.
TEST(MouseSoak, AQuitWithFaultsStillSetTriesEveryGiveBack) {
    for (std::uint32_t from = seed; from < seed + 12; ++from) {
        SCOPED_TRACE(from);
        MouseDesk desk;
        setUp(desk);
        const auto left = shake(desk, from, 400);
        desk.giveBackAtQuit();
        desk.flushHid();
        desk.pass(MouseService::refreshDelay);  // late answers arrive; the quit's writes are done
        const auto lines = desk.log();
        for (const auto& hand : hands()) {
            const auto& m = hand.mouse;
            // Out of reach, nothing can be given back (its next connection
            // makes it forget the diverts), but the log says so.
            const bool outOfReach = !desk.hid->isPlugged(m.key) || left.offLink.contains(m.id);
            const auto state = desk.hid->mouseState(m.key, m.index);
            if (!state) continue;
            for (const auto cid : hand.buttons) {
                if (!state->control(cid)->diverted) continue;
                const auto failed = fmt::format("mouse: {}: restore control {:04X} on quit FAILED", m.id, cid);
                EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
                    return outOfReach ? l.starts_with(failed) : l == failed;
                })) << m.id << " control " << cid << " left diverted without a word" << (outOfReach ? ", out of reach" : "");
            }
        }
    }
}

}  // namespace
}  // namespace kestrilo::testing
