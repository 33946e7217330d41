// Writing the wanted per-model settings: the exact writes in their order,
// host mode, refused rates, the sandbox, restoring what was inverted here,
// drift, and switching the SmartShift wheel.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/hidpp/Hidpp.h"
#include "tests/app/mouse/MouseDesk.h"

namespace kestrilo::testing {
namespace {

namespace Feature = Hidpp::Feature;

// Every request that changes a mouse, as "feature fn params".
std::vector<std::string> changes(MouseDesk& desk, const std::string& key, std::uint8_t device) {
    // A function number means something only within its feature, so a write is recognised by the
    // pair. The length is the number of leading parameter bytes that get compared; whatever
    // follows them in the request is cut off.
    struct Setter {
        std::uint16_t feature;
        std::uint8_t function;
        std::size_t length;
    };
    // Only these writes count as changes. Reads are left out, and so is the control reporting
    // write that diverts buttons, so a test that must rule out diverting has to look for it
    // separately.
    const std::vector<Setter> setters = {
        {Feature::smartShiftEnhanced, Hidpp::SmartShiftEnhanced::setMode, 3},
        {Feature::smartShift, Hidpp::SmartShift::setMode, 3},
        {Feature::hiResWheel, Hidpp::HiResWheel::setMode, 1},
        {Feature::thumbWheel, Hidpp::ThumbWheel::setReporting, 2},
        {Feature::onboardProfiles, Hidpp::OnboardProfiles::setMode, 1},
        {Feature::extendedDpi, Hidpp::ExtendedDpi::setSensorDpi, 6},
        {Feature::adjustableDpi, Hidpp::AdjustableDpi::setSensorDpi, 3},
        {Feature::extendedReportRate, Hidpp::ExtendedReportRate::setRate, 1},
        {Feature::reportRate, Hidpp::ReportRate::setRate, 1},
    };
    std::vector<std::string> out;
    for (const auto& r : desk.requests(key)) {
        // Several mice can sit behind one receiver key, so the device index tells them apart. The
        // feature is optional and is dereferenced below, so requests without one have to be
        // dropped first.
        if (r.device != device || !r.feature) continue;
        for (const auto& s : setters) {
            if (s.feature != *r.feature || s.function != r.function) continue;
            out.push_back(fmt::format("{:04X} fn{} {}", s.feature, s.function,
                                      test::toHex(std::span(r.params).first(s.length))));
        }
    }
    return out;
}

// The SmartShift requests to one mouse in the order sent, as "fn<n>" and,
// for a write, its three parameter bytes.
std::vector<std::string> smartShiftCalls(MouseDesk& desk, const std::string& key, std::uint8_t device,
                                         std::uint16_t feature) {
    // Anything but the enhanced feature is treated as plain SmartShift. The distinction matters
    // because function 1 is the read of the enhanced feature but the write of the plain one.
    const bool enhanced = feature == Feature::smartShiftEnhanced;
    const std::uint8_t setMode = enhanced ? Hidpp::SmartShiftEnhanced::setMode : Hidpp::SmartShift::setMode;
    std::vector<std::string> out;
    for (const auto& r : desk.requests(key, feature)) {
        if (r.device != device) continue;
        // Reads appear without their bytes, so an expected list such as "fn1", "fn2 02 FF 00",
        // "fn1" pins the order of reads and writes and the content of the writes alone.
        out.push_back(r.function == setMode ? fmt::format("fn{} {}", r.function, test::toHex(std::span(r.params).first(3)))
                                            : fmt::format("fn{}", r.function));
    }
    return out;
}

// An empty optional means no wish for that setting, which differs from false or zero. SmartShift
// and the thumb wheel are left at their defaults, so a test built on this sees only the writes it
// asks for.
DeviceSettings wanting(std::optional<std::int64_t> dpi, std::optional<std::int64_t> hz,
                       std::optional<bool> invertScroll = std::nullopt) {
    DeviceSettings s;
    s.dpi = dpi;
    s.reportRateHz = hz;
    s.invertScroll = invertScroll;
    return s;
}

DeviceSettings everything() {
    DeviceSettings s;
    s.dpi = 1600;
    s.reportRateHz = 1000;
    // The 60 is deliberately more than what reaches the mouse: the tests expect 50 (0x32) in the
    // write, in the log and in the published state.
    s.smartShift = SmartShiftSettings{.automatic = true, .sensitivity = 60};
    s.invertScroll = true;
    s.invertThumbWheel = true;
    return s;
}

TEST(ApplyingSettings, WritesWhatDiffersInItsFixedOrder) {
    MouseDesk desk;
    // The wish is in place before the service starts, so the very first pass over the mice has to
    // apply it.
    desk.want({{"MX Master 3S", everything()}});
    desk.startAndSettle();
    // The MX Master 3S lists plain SmartShift and adjustable DPI, and no
    // report rate at all: the wanted rate is not written.
    EXPECT_EQ(changes(desk, "bolt", 1), (std::vector<std::string>{
                                            "2110 fn1 00 32 00",  // SmartShift auto at 50
                                            "2121 fn2 06",        // scroll inverted, other bits kept
                                            "2150 fn2 00 01",     // thumb wheel inverted
                                            "2201 fn3 00 06 40",  // 1600 DPI
                                        }));
    // The published values must follow what was written, not what was wanted: sensitivity reads 50
    // rather than 60, and the rate stays empty on a mouse without a rate feature.
    const auto m = desk.mouse("c548-1");
    EXPECT_EQ(m->dpi, 1600);
    EXPECT_EQ(m->reportRateHz, std::nullopt);
    EXPECT_EQ(m->invertScroll, true);
    EXPECT_EQ(m->invertThumbWheel, true);
    EXPECT_EQ(m->smartShift.sensitivity, 50);
    for (const auto* line : {"mouse: c548-1 MX Master 3S: set SmartShift auto at 50",
                             "mouse: c548-1 MX Master 3S: set scroll inverted",
                             "mouse: c548-1 MX Master 3S: set thumb wheel inverted",
                             "mouse: c548-1 MX Master 3S: set 1600 DPI"}) {
        EXPECT_TRUE(desk.logged(line)) << line;
    }
    // The business model shares the settings; the next apply writes nothing new.
    EXPECT_EQ(changes(desk, "bolt", 3).size(), 3u);  // auto at 50, scroll, thumb wheel: DPI and rate already right
    // Without clearing, the writes of the first apply would still be counted. The same wish is
    // then given again, and as each value already matches, nothing may be sent.
    desk.hid->clearRequests();
    desk.want({{"MX Master 3S", everything()}});
    desk.settle();
    EXPECT_TRUE(changes(desk, "bolt", 1).empty());
}

TEST(ApplyingSettings, ExtendedResolutionAndRateOfAGamingMouse) {
    MouseDesk desk;
    desk.want({{"PRO X 2", wanting(1650, 2000)}});
    desk.startAndSettle();
    // The rate is refused in onboard mode, so host mode comes first.
    EXPECT_EQ(changes(desk, "lightspeed-2", 1),
              (std::vector<std::string>{"8100 fn1 02", "2202 fn6 00 06 72 06 72 01", "8061 fn3 04"}));
    // Both LIGHTSPEED receivers have their mouse at index 1 under c547, so the ids differ only in
    // the ".2" of the second one.
    const auto m = desk.mouse("c547-1.2");
    EXPECT_EQ(m->dpi, 1650);
    EXPECT_EQ(m->reportRateHz, 2000);
    EXPECT_TRUE(desk.logged("mouse: c547-1.2 PRO X 2: set report rate 2000 Hz"));
    EXPECT_TRUE(changes(desk, "lightspeed", 1).empty()) << "the other LIGHTSPEED receiver's mouse is another model";
}

// The PRO X 2's list has two step markers (by 10 up to 1000, by 50 above);
// a resolution off its steps is written as the nearest one it takes, which
// the mouse then has, and the whole list is published with it.
TEST(ApplyingSettings, AResolutionOffTheMousesStepsIsWrittenAsTheNearestItTakes) {
    MouseDesk desk;
    desk.startAndSettle();
    const auto m = desk.mouse("c547-1.2");
    // Each triple is lowest, highest and step. The two ranges meet at 1000, which belongs to both.
    EXPECT_EQ(m->dpiChoices, (DpiChoices{{{100, 1000, 10}, {1000, 32000, 50}}}));
    EXPECT_EQ(m->dpiStep, 10) << "the first step, as before";
    // Above 1000 the neighbours of 1234 are 1200 and 1250, at distances of 34 and 16, so 1250
    // wins.
    EXPECT_EQ(desk.service->allowedDpi("PRO X 2", 1234), 1250);
    EXPECT_EQ(desk.service->allowedDpi("Some other mouse", 1234), 1234) << "no list known: unchanged";
    struct Row {
        std::int64_t wanted, written;
        const char* write;
    };
    // 31990 lies 40 above 31950 and 10 below 32000, so it goes up to the end of the list. 1010
    // lies 10 above 1000 and 40 below 1050, so it goes down across the marker. 990 is on the step
    // of 10 and stays. Each row must end on a value other than the one before it, because a
    // resolution the mouse already has is not written again.
    const std::vector<Row> rows = {
        {1234, 1250, "2202 fn6 00 04 E2 04 E2 01"},
        {31990, 32000, "2202 fn6 00 7D 00 7D 00 01"},
        {1010, 1000, "2202 fn6 00 03 E8 03 E8 01"},
        {990, 990, "2202 fn6 00 03 DE 03 DE 01"},
    };
    for (const auto& row : rows) {
        desk.hid->clearRequests();
        desk.want({{"PRO X 2", wanting(row.wanted, std::nullopt)}});
        desk.settle();
        // Wanting a resolution can also bring a switch to host mode, as it does for a mouse still
        // in onboard mode. Keeping only the 2202 entries leaves that out of the comparison.
        std::vector<std::string> dpiWrites;
        for (const auto& c : changes(desk, "lightspeed-2", 1))
            if (c.starts_with("2202")) dpiWrites.push_back(c);
        EXPECT_EQ(dpiWrites, std::vector<std::string>{row.write}) << row.wanted;
        // The simulated mouse and the published state are checked separately, so a value that was
        // published but did not arrive would show up.
        EXPECT_EQ(desk.hid->mouseState("lightspeed-2", 1)->dpi.current, row.written) << row.wanted;
        EXPECT_EQ(desk.mouse("c547-1.2")->dpi, row.written) << row.wanted;
        // Rounding to a step is not a refusal, even though the mouse ends up with another value
        // than the wanted one.
        EXPECT_EQ(desk.mouse("c547-1.2")->refusedDpi, std::nullopt) << row.wanted;
    }
    EXPECT_TRUE(desk.logged("mouse: c547-1.2 PRO X 2: 1234 DPI is not on its list, 1250 DPI instead"));
    for (const auto& line : desk.log()) EXPECT_EQ(line.find("DPI FAILED"), std::string::npos) << line;
}

// A resolution the mouse answers with an error is published as refused
// beside the value the mouse kept (a refusal alone is news), until one is
// taken; a write without an answer is no refusal.
TEST(ApplyingSettings, AResolutionTheMouseRefusesIsPublishedAsRefusedUntilOneIsTaken) {
    using platform::sim::HidFault;
    MouseDesk desk;
    desk.want({{"PRO X 2", wanting(1650, std::nullopt)}});
    desk.startAndSettle();
    // This is the value the mouse has to keep through both failures below, so the test stops here
    // if it was not reached.
    ASSERT_EQ(desk.mouse("c547-1.2")->dpi, 1650);

    // The fault matches only the resolution write of this one mouse, so its reads are still
    // answered. It is in force until it is cleared.
    ASSERT_TRUE(desk.hid->addFault("lightspeed-2", {.kind = HidFault::Kind::hidpp20Error, .device = 1,
                                                    .feature = Feature::extendedDpi,
                                                    .function = Hidpp::ExtendedDpi::setSensorDpi, .code = 0x02}));
    // The count is taken before the new wish, so that a publication arriving while the desk
    // settles is not missed. The resolution itself stays at 1650, which leaves the refusal as the
    // only news to publish.
    const auto before = desk.publications();
    desk.want({{"PRO X 2", wanting(2000, std::nullopt)}});
    desk.settle();
    EXPECT_TRUE(desk.logged("mouse: c547-1.2 PRO X 2: set 2000 DPI FAILED (HID++ 2.0 error 0x02)"));
    EXPECT_TRUE(desk.awaitList(before, [](const std::vector<MouseInfo>& list) {
        return std::ranges::any_of(list, [](const MouseInfo& m) { return m.id == "c547-1.2" && m.refusedDpi == 2000; });
    })) << "published";
    EXPECT_EQ(desk.mouse("c547-1.2")->dpi, 1650);

    // The error fault has to go first, or two faults would match the same write.
    ASSERT_TRUE(desk.hid->clearFaults("lightspeed-2"));
    ASSERT_TRUE(desk.hid->addFault("lightspeed-2", {.kind = HidFault::Kind::silence, .device = 1,
                                                    .feature = Feature::extendedDpi,
                                                    .function = Hidpp::ExtendedDpi::setSensorDpi}));
    desk.want({{"PRO X 2", wanting(2400, std::nullopt)}});
    desk.settle();
    EXPECT_TRUE(desk.logged("mouse: c547-1.2 PRO X 2: set 2400 DPI FAILED (no reply)"));
    EXPECT_EQ(desk.mouse("c547-1.2")->refusedDpi, 2000) << "a lost answer refuses nothing";

    ASSERT_TRUE(desk.hid->clearFaults("lightspeed-2"));
    // 2450 is on the steps of 50, so it is written as it stands. Once it is taken, the earlier
    // refusal of 2000 has to disappear as well.
    desk.want({{"PRO X 2", wanting(2450, std::nullopt)}});
    desk.settle();
    EXPECT_EQ(desk.mouse("c547-1.2")->dpi, 2450);
    EXPECT_EQ(desk.mouse("c547-1.2")->refusedDpi, std::nullopt);
}

TEST(ApplyingSettings, ResolutionAndRateGoThroughHostModeOnAnOnboardMouse) {
    MouseDesk desk;
    desk.want({{"PRO X SUPERLIGHT", wanting(1600, 500)}});
    desk.startAndSettle();
    // Here the plain rate feature is used, which carries the report period in milliseconds: 1000 /
    // 500 = 2. The extended feature also has 02 for 500 Hz, but as a code.
    EXPECT_EQ(changes(desk, "lightspeed", 1),
              (std::vector<std::string>{"8100 fn1 02", "2201 fn3 00 06 40", "8060 fn2 02"}));
    const auto m = desk.mouse("c547-1");
    EXPECT_EQ(m->onboard, false);
    EXPECT_EQ(m->dpi, 1600);
    EXPECT_EQ(m->reportRateHz, 500);
    EXPECT_TRUE(desk.logged("mouse: c547-1 PRO X SUPERLIGHT: set host mode"));
}

TEST(ApplyingSettings, AFailedSwitchToHostModeWritesNoResolution) {
    MouseDesk desk;
    // The fault is set before the start, so it meets the first attempt to leave onboard mode.
    ASSERT_TRUE(desk.hid->addFault("lightspeed", {.kind = platform::sim::HidFault::Kind::hidpp20Error,
                                                  .feature = Feature::onboardProfiles,
                                                  .function = Hidpp::OnboardProfiles::setMode, .code = 4}));
    desk.want({{"PRO X SUPERLIGHT", wanting(1600, std::nullopt)}});
    desk.startAndSettle();
    // The refused mode write may itself be among the requests, hence up to one entry. The
    // unchanged 800 DPI below shows that this one was not a resolution write.
    EXPECT_TRUE(changes(desk, "lightspeed", 1).size() <= 1);
    EXPECT_TRUE(desk.logged("mouse: c547-1 PRO X SUPERLIGHT: set host mode FAILED (HID++ 2.0 error 0x04)"));
    EXPECT_EQ(desk.mouse("c547-1")->dpi, 800);
}

TEST(ApplyingSettings, RatesAreMatchedExactlyAndWithinWhatAPeriodByteHolds) {
    struct Case {
        std::string model;
        std::int64_t hz;
        std::string key;
        std::uint8_t device;
        std::vector<std::string> written;
        std::string line;  // empty: none
    };
    // Unlike a resolution, a rate is not moved to the nearest one: 300 Hz is reported as
    // unsupported and no rate is written. The host mode write still appears, so the switch happens
    // before the rate is found to be missing.
    const std::vector<Case> cases = {
        {"PRO X 2", 300, "lightspeed-2", 1, {"8100 fn1 02"}, "mouse: c547-1.2 PRO X 2: 300 Hz not supported"},
        {"PRO X 2", 500, "lightspeed-2", 1, {"8100 fn1 02", "8061 fn3 02"},
         "mouse: c547-1.2 PRO X 2: set report rate 500 Hz"},
        {"MX Master 3S", 500, "bolt", 1, {}, ""},  // lists no rate feature
        {"M720 Triathlon", 500, "unifying", 2, {}, ""},  // lists neither rate feature
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(c.hz));
        // A fresh desk for each case puts the mouse back in onboard mode, which is why both PRO X
        // 2 cases expect the host mode write.
        MouseDesk desk;
        desk.want({{c.model, wanting(std::nullopt, c.hz)}});
        desk.startAndSettle();
        auto written = changes(desk, c.key, c.device);
        EXPECT_EQ(written, c.written);
        if (!c.line.empty()) EXPECT_TRUE(desk.logged(c.line)) << c.line;
    }
}

TEST(ApplyingSettings, ASandboxDecidesButWritesNothing) {
    MouseDesk desk(MouseDesk::Options{.canWrite = false});
    // Settings and diverting are both requested, so each kind of write has a reason to happen and
    // its absence means something.
    desk.want({{"PRO X SUPERLIGHT", wanting(1600, 500)},
               {"MX Master 3S", wanting(std::nullopt, std::nullopt, true)}});
    desk.allowDiverting();
    desk.startAndSettle();
    // The control reporting check covers every device behind the key. The other writes are checked
    // at index 1 and at 0xFF, the index of the mice connected without a receiver.
    for (const auto& key : desk.hid->keys()) {
        for (const auto& r : desk.requests(key)) {
            EXPECT_FALSE(r.feature == Feature::reprogControlsV4 &&
                         r.function == Hidpp::ReprogControls::setControlReporting);
        }
        EXPECT_TRUE(changes(desk, key, 1).empty()) << key;
        EXPECT_TRUE(changes(desk, key, 0xFF).empty()) << key;
    }
    // Resolution and rate are gathered into one line, and it may appear only once.
    EXPECT_EQ(desk.loggedCount("mouse: c547-1 PRO X SUPERLIGHT: sandbox, not setting DPI 1600, report rate 500"), 1u);
    EXPECT_TRUE(desk.logged("mouse: c548-1 MX Master 3S: sandbox, not setting scroll inverted"));
    EXPECT_TRUE(desk.logged("mouse: c08b-255 G502 HERO: sandbox, not setting onboard mode"));
    EXPECT_EQ(desk.mouse("c547-1")->dpi, 800);
}

TEST(ApplyingSettings, ADirectionInvertedHereIsGivenBackWhenNoLongerWanted) {
    MouseDesk desk;
    desk.want({{"MX Master 3S", wanting(std::nullopt, std::nullopt, true)}});
    desk.startAndSettle();
    ASSERT_EQ(desk.mouse("c548-1")->invertScroll, true);
    desk.hid->clearRequests();
    // Dropping the settings altogether is what triggers the restore. Only the inversion bit 0x04
    // is cleared, taking the mode from 06 to 02.
    desk.want({});
    desk.settle();
    EXPECT_EQ(changes(desk, "bolt", 1), std::vector<std::string>{"2121 fn2 02"});
    EXPECT_EQ(desk.mouse("c548-1")->invertScroll, false);
    // The MX Anywhere came inverted and was never inverted here: left alone.
    EXPECT_TRUE(changes(desk, "anywhere", 0xFF).empty());
    EXPECT_EQ(desk.mouse("ble-b037")->invertScroll, true);
}

TEST(ApplyingSettings, AWheelThatDriftedIsSetAgainOnTheMinutePass) {
    MouseDesk desk;
    desk.want({{"MX Master 3S", wanting(std::nullopt, std::nullopt, true)}});
    desk.startAndSettle();
    // The edit changes the simulated mouse directly, so the service learns of it only by reading.
    // 0x02 is the wheel mode without the inversion bit.
    ASSERT_TRUE(desk.hid->editMouse("bolt", 1, [](auto& m) { m.hiResWheelMode = 0x02; }));
    desk.hid->clearRequests();
    desk.pass(MouseService::passInterval);  // read as drifted, and set again
    EXPECT_EQ(changes(desk, "bolt", 1), std::vector<std::string>{"2121 fn2 06"});
    EXPECT_EQ(desk.mouse("c548-1")->invertScroll, true);
}

TEST(WheelMode, AToggleWithoutAMouseSwitchesTheLowestIdWithSmartShift) {
    MouseDesk desk;
    desk.startAndSettle();
    desk.hid->clearRequests();
    // No id means the service picks the mouse, and no mode means the opposite of the current one.
    desk.service->switchWheel(std::nullopt, std::nullopt);
    // ble-b037 sorts first; its enhanced SmartShift reads with fn 1, writes with fn 2.
    EXPECT_EQ(desk.sent("anywhere", 0xFF, Feature::smartShiftEnhanced, Hidpp::SmartShiftEnhanced::setMode, 3),
              std::vector<std::string>{"02 FF 00"});
    EXPECT_TRUE(desk.logged("mouse: ble-b037: wheel ratchet"));
    desk.settle();  // the re-read it asked for, which may already have begun
    // The first read supplies the current mode, without which a toggle could not know its target.
    // The last one is the re-read after the write, and it is what brings the published state up to
    // date.
    EXPECT_EQ(smartShiftCalls(desk, "anywhere", 0xFF, Feature::smartShiftEnhanced),
              (std::vector<std::string>{"fn1", "fn2 02 FF 00", "fn1"}));
    EXPECT_EQ(desk.mouse("ble-b037")->smartShift.wheelMode, "ratchet");
}

TEST(WheelMode, AGivenModeIsWrittenToThatMouseEvenWhenAlreadySo) {
    MouseDesk desk;
    desk.startAndSettle();
    desk.hid->clearRequests();
    // False asks for ratchet and true for free spin. Where settings skip a value that already
    // matches, an explicit mode is sent regardless.
    desk.service->switchWheel("c548-1", false);
    // The MX Master 3S lists plain SmartShift: read fn 0, write fn 1, other bytes as read.
    EXPECT_EQ(desk.sent("bolt", 1, Feature::smartShift, Hidpp::SmartShift::setMode, 3),
              std::vector<std::string>{"02 0A 00"});
    EXPECT_TRUE(desk.logged("mouse: c548-1: wheel ratchet"));
    // The second switch follows without settling in between, so it must work while the re-read of
    // the first may still be under way.
    desk.service->switchWheel("c548-1", true);
    EXPECT_TRUE(desk.logged("mouse: c548-1: wheel free spin"));
    desk.settle();
    EXPECT_EQ(desk.mouse("c548-1")->smartShift.wheelMode, "free");
}

TEST(WheelMode, NoMouseOrNoWritingLogsWhyAndWritesNothing) {
    {
        MouseDesk desk;
        desk.startAndSettle();
        desk.hid->clearRequests();
        // The named mouse has no SmartShift. The request must not fall through to another mouse
        // that has it, and no receiver may see any request at all.
        desk.service->switchWheel("c547-1", true);
        EXPECT_TRUE(desk.logged("mouse: no mouse with SmartShift for the wheel (c547-1)"));
        EXPECT_TRUE(desk.requests().empty());
    }
    {
        MouseDesk desk(MouseDesk::Options{.canWrite = false});
        desk.startAndSettle();
        desk.hid->clearRequests();
        desk.service->switchWheel(std::nullopt, std::nullopt);
        EXPECT_TRUE(desk.logged("mouse: sandbox, not switching the wheel"));
        // Not even a read goes out, so the sandbox is recognised before the current mode is asked
        // for.
        EXPECT_TRUE(desk.requests().empty());
    }
}

}  // namespace
}  // namespace kestrilo::testing
