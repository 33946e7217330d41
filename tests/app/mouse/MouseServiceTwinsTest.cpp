// Two interfaces of one product id: two receivers of one model with a
// different mouse at index 1 behind each, and two identical Bluetooth mice.
// Each mouse keeps its own id, record, settings writes, buttons and give-back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/hidpp/Hidpp.h"
#include "tests/app/mouse/MouseDesk.h"

namespace kestrilo::testing {
namespace {

constexpr auto reprog = Hidpp::Feature::reprogControlsV4;
constexpr auto setReporting = Hidpp::ReprogControls::setControlReporting;

struct Twin {
    std::string key;
    std::uint8_t index;
    std::string id;
    std::string name;
    std::int64_t battery;
    std::int64_t dpi;  // after the settings of the MX Master 3S model
    std::string button;
    std::uint16_t cid;
};

// The first interface of a product id keeps the plain ids; the second gets ".2".
const std::vector<Twin> twins = {
    {"bolt-a", 1, "c548-1", "MX Master 3S", 85, 1600, "gesture", 0x00C3},
    {"bolt-b", 1, "c548-1.2", "MX Anywhere 3S", 15, 1000, "modeShift", 0x00C4},
    {"ble-a", 0xFF, "ble-b034", "MX Master 3S", 85, 1600, "gesture", 0x00C3},
    {"ble-b", 0xFF, "ble-b034.2", "MX Master 3S", 85, 1600, "gesture", 0x00C3},
};

DeviceSettings masterSettings() {
    DeviceSettings s;
    s.dpi = 1600;
    return s;
}

TEST(TwoOfAKind, EachMouseIsPublishedSetUpAndDrivenAsItself) {
    MouseDesk desk(MouseDesk::Options{.scenario = "twins.json"});
    desk.want({{"MX Master 3S", masterSettings()}});
    desk.allowDiverting();
    desk.startAndSettle();

    std::vector<std::string> ids;
    for (const auto& m : desk.lastList()) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ble-b034", "ble-b034.2", "c548-1", "c548-1.2"}));

    for (const auto& t : twins) {
        SCOPED_TRACE(t.id);
        const auto m = desk.mouse(t.id);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->online);
        EXPECT_EQ(m->name, t.name);
        EXPECT_EQ(m->battery, t.battery);
        EXPECT_EQ(m->dpi, t.dpi);
        EXPECT_EQ(desk.hid->mouseState(t.key, t.index)->dpi.current, t.dpi);
        // The settings of one model reach only the mice of that model.
        const auto dpiWrites = desk.sent(t.key, t.index, Hidpp::Feature::adjustableDpi,
                                         Hidpp::AdjustableDpi::setSensorDpi, 3);
        EXPECT_EQ(dpiWrites, t.dpi == 1600 ? std::vector<std::string>{"00 06 40"} : std::vector<std::string>{});
        EXPECT_TRUE(desk.hid->mouseState(t.key, t.index)->control(t.cid)->diverted);
        EXPECT_NE(std::ranges::find(m->divertedButtons, t.button), m->divertedButtons.end());
    }

    // A gesture on each reaches the hooks with that mouse's own id.
    desk.clearEvents();
    std::vector<ButtonCall> expected;
    for (const auto& t : twins) {
        ASSERT_TRUE(desk.hid->press(t.key, t.index, t.cid));
        ASSERT_TRUE(desk.hid->release(t.key, t.index, t.cid));
        expected.push_back({t.button, true, t.id});
        expected.push_back({t.button, false, t.id});
    }
    EXPECT_EQ(desk.buttons(), expected);

    // A wheel switch asked for one mouse is written to that mouse only.
    desk.hid->clearRequests();
    desk.service->switchWheel("ble-b034.2", true);
    EXPECT_EQ(desk.sent("ble-b", 0xFF, Hidpp::Feature::smartShift, Hidpp::SmartShift::setMode, 1),
              std::vector<std::string>{"01"});
    EXPECT_TRUE(desk.sent("ble-a", 0xFF, Hidpp::Feature::smartShift, Hidpp::SmartShift::setMode, 1).empty());
    desk.settle();

    // Quitting gives back each one's buttons on its own interface.
    desk.hid->clearRequests();
    desk.service->restoreAll(MouseService::OptionsPlus::notRunning);
    for (const auto& t : twins) {
        SCOPED_TRACE(t.id);
        EXPECT_FALSE(desk.hid->mouseState(t.key, t.index)->control(t.cid)->diverted);
        EXPECT_FALSE(desk.sent(t.key, t.index, reprog, setReporting).empty());
        EXPECT_TRUE(desk.logged(fmt::format("mouse: {}: restore control {:04X} on quit", t.id, t.cid)));
    }
}

TEST(TwoOfAKind, TheSecondKeepsItsIdWhileTheFirstComesAndGoes) {
    MouseDesk desk(MouseDesk::Options{.scenario = "twins.json"});
    desk.startAndSettle();
    ASSERT_TRUE(desk.hid->unplug("bolt-a"));
    desk.settle();
    EXPECT_FALSE(desk.mouse("c548-1")->online);
    EXPECT_TRUE(desk.mouse("c548-1.2")->online);
    EXPECT_EQ(desk.mouse("c548-1.2")->name, "MX Anywhere 3S");
    // Plugged in again, the first receiver takes the free plain ids back.
    ASSERT_TRUE(desk.hid->plug("bolt-a"));
    desk.settle();
    EXPECT_TRUE(desk.mouse("c548-1")->online);
    EXPECT_EQ(desk.mouse("c548-1")->name, "MX Master 3S");
    EXPECT_EQ(desk.mouse("c548-1.2")->name, "MX Anywhere 3S");
    EXPECT_EQ(desk.lastList().size(), 4u);
}

}  // namespace
}  // namespace kestrilo::testing
