// The settings road: a change applied once, normalized, saved, handed to the
// engine and to the mouse service; the smaller writers that bypass it; and
// the known-mice bookkeeping.

#include <gtest/gtest.h>

#include "core/hidpp/Hidpp.h"
#include "tests/app/shell/ShellDesk.h"

namespace kestrilo::testing {
namespace {

// Drives the application delegate on a desk of simulated mice and checks each change in the places
// it has to reach: the live settings, the saved file, the engine and the mouse's own state. Calls
// into the delegate go through `onMain`, and `settle` comes before a look at what the mice were
// told, since that work may still be under way when the call returns. The same few mice serve the
// tests, addressed either by the service's id or by receiver and slot. The later tests hand the
// delegate lists of mice directly, under a clock they move themselves, and then try the two hooks
// through which sync reads and changes settings.
constexpr std::uint16_t gestureCid = 0x00C3;
const std::string masterId = "c548-1";  // the MX Master 3S behind the Bolt receiver

// Asks the simulated mouse itself, not the delegate's view of it. The mouse and its control must
// exist, as neither lookup is checked before it is dereferenced.
bool gestureDiverted(ShellDesk& desk) { return desk.mice.hid->mouseState("bolt", 1)->control(gestureCid)->diverted; }

TEST(SettingsRoad, AChangeIsNormalizedSavedAndReachesTheEngineAndTheMice) {
    ShellDesk desk;
    desk.launch();
    ASSERT_TRUE(gestureDiverted(desk));
    auto next = desk.delegate->settings;
    next.pauseInFullscreen = false;
    next.gestureDistanceMm = 99;  // beyond what the engine accepts
    // Stored under a longer name on purpose: normalizing has to move the entry to "MX Master 3S",
    // the key looked up below.
    next.devices["MX Master 3S for Business"].dpi = 1600;
    desk.onMain([&] { desk.delegate->applySettings(next); });
    desk.settle();

    EXPECT_EQ(desk.delegate->settings.gestureDistanceMm, 20);
    ASSERT_TRUE(desk.delegate->settings.devices.contains("MX Master 3S"));
    const auto saved = desk.savedSettings();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, desk.delegate->settings);
    // A previous copy needs an earlier save to come from; the launch made one when it recorded the
    // mice it met.
    EXPECT_TRUE(std::filesystem::exists(desk.dataFolder() / "settings.json.bak"));
    // Asked of the engine's own guardian instead of the settings, because `pauseInFullscreen` was
    // switched off in `next` and has to arrive there.
    EXPECT_FALSE(desk.delegate->engine->guardian().checkFullscreen());
    const auto master = desk.mice.mouse(masterId);
    ASSERT_TRUE(master);
    EXPECT_EQ(master->dpi, 1600);
    EXPECT_TRUE(gestureDiverted(desk)) << "the road keeps the buttons diverted";
}

TEST(SettingsRoad, SetDeviceStoresUnderTheModelAndRemovesAnEmptyEntry) {
    ShellDesk desk;
    desk.launch();
    DeviceSettings fast;
    fast.dpi = 2400;
    // The spaces around the name and the trailing "B" both have to go before the entry is stored,
    // or the lookup by model below would throw.
    desk.onMain([&] { desk.delegate->setDevice("  MX Master 3S B ", fast); });
    desk.settle();
    ASSERT_TRUE(desk.savedSettings());
    EXPECT_EQ(desk.savedSettings()->devices.at("MX Master 3S").dpi, 2400);
    EXPECT_EQ(desk.mice.mouse(masterId)->dpi, 2400);

    // Settings with nothing set mean no entry at all, in memory and in the file. Neither check
    // needs `settle`, since no mouse is asked.
    desk.onMain([&] { desk.delegate->setDevice("MX Master 3S", DeviceSettings{}); });
    EXPECT_FALSE(desk.delegate->settings.devices.contains("MX Master 3S"));
    EXPECT_FALSE(desk.savedSettings()->devices.contains("MX Master 3S"));
}

// The PRO X 2 takes 10-DPI steps up to 1000 and 50-DPI steps above: a
// resolution is kept as the nearest one it takes; one it answers with an
// error is the user's all the same, and is written again at the next apply.
TEST(SettingsRoad, AResolutionIsKeptAsTheMouseTakesItAndOneItRefusesIsKeptAndTriedAgain) {
    using platform::sim::HidFault;
    ShellDesk desk;
    desk.launch();
    // Reads the file anew at each call, so it shows what was saved and not what the delegate
    // holds.
    const auto saved = [&] { return desk.savedSettings()->devices.at("PRO X 2").dpi; };
    DeviceSettings typed;
    // Above 1000 the steps are 50 wide, so 1234 lies between 1200 (34 away) and 1250 (16 away) and
    // is kept as 1250.
    typed.dpi = 1234;
    desk.onMain([&] { desk.delegate->setDevice("PRO X 2", typed); });
    desk.settle();
    EXPECT_EQ(saved(), 1250);
    EXPECT_EQ(desk.mice.hid->mouseState("lightspeed-2", 1)->dpi.current, 1250);

    // The fault is limited to one function of one feature on this device. The mouse stays
    // connected and its other requests still work, so just the DPI write is refused.
    ASSERT_TRUE(desk.mice.hid->addFault("lightspeed-2", {.kind = HidFault::Kind::hidpp20Error, .device = 1,
                                                         .feature = Hidpp::Feature::extendedDpi,
                                                         .function = Hidpp::ExtendedDpi::setSensorDpi, .code = 0x02}));
    DeviceSettings refused;
    refused.dpi = 2000;
    desk.onMain([&] { desk.delegate->setDevice("PRO X 2", refused); });
    desk.settle();
    EXPECT_TRUE(desk.logged("mouse: c547-1.2 PRO X 2: set 2000 DPI FAILED (HID++ 2.0 error 0x02)"));
    EXPECT_EQ(saved(), 2000) << "the user's value, whatever the mouse answered";
    EXPECT_EQ(desk.delegate->settings.devices.at("PRO X 2").dpi, 2000);
    // Three values now stand side by side: 2000 saved as the user's wish, 2000 noted as refused,
    // and 1250 still in force on the mouse.
    EXPECT_EQ(desk.mice.mouse("c547-1.2")->refusedDpi, 2000);
    EXPECT_EQ(desk.mice.hid->mouseState("lightspeed-2", 1)->dpi.current, 1250);

    // The next apply (a reconnection, a settings change) tries it again, and
    // once the mouse takes it the refusal is over.
    ASSERT_TRUE(desk.mice.hid->clearFaults("lightspeed-2"));
    // Forgets the earlier requests, the refused write among them, so that the list below holds
    // just what the next apply sends.
    desk.mice.hid->clearRequests();
    // The settings handed in are the ones already in force; the write must be repeated all the
    // same, because the mouse has not taken it yet.
    desk.onMain([&] { desk.delegate->applySettings(desk.delegate->settings); });
    desk.settle();
    // The last two bytes are the resolution, high byte first: 0x07D0 is 7 × 256 + 208 = 2000. A
    // list of one entry also means it was written once.
    EXPECT_EQ(desk.mice.sent("lightspeed-2", 1, Hidpp::Feature::extendedDpi, Hidpp::ExtendedDpi::setSensorDpi, 3),
              std::vector<std::string>{"00 07 D0"});
    EXPECT_EQ(desk.mice.hid->mouseState("lightspeed-2", 1)->dpi.current, 2000);
    EXPECT_EQ(desk.mice.mouse("c547-1.2")->refusedDpi, std::nullopt);
    EXPECT_EQ(saved(), 2000);
}

TEST(SettingsRoad, TheMenuSwitchSavesWithoutNormalizingAndGivesTheButtonsBack) {
    ShellDesk desk;
    desk.launch();
    ASSERT_TRUE(desk.delegate->enabledItem);
    EXPECT_TRUE(desk.delegate->enabledItem->checked);
    // A value the road would clamp: the switch writes the live settings as they are.
    desk.delegate->settings.gestureDistanceMm = 50;
    desk.onMain([&] { desk.delegate->setEnabled(false); });
    desk.settle();
    // The permission and the mouse's state are checked apart: withdrawing the first is not enough,
    // the button must really have been handed back.
    EXPECT_FALSE(desk.divert().allowed);
    EXPECT_FALSE(gestureDiverted(desk));
    EXPECT_FALSE(desk.delegate->enabledItem->checked);
    ASSERT_TRUE(desk.savedSettings());
    // Still 50, where `applySettings` would have brought it down to 20 as it does with 99 in the
    // first test.
    EXPECT_EQ(desk.savedSettings()->gestureDistanceMm, 50);
    EXPECT_FALSE(desk.savedSettings()->enabled);

    desk.onMain([&] { desk.delegate->setEnabled(true); });
    desk.settle();
    EXPECT_TRUE(desk.divert().allowed);
    EXPECT_TRUE(gestureDiverted(desk));
}

// One row for the test below: the surroundings, the user's switch, and whether diverting is then
// allowed. Rows are filled by position, so a new field must go in at the same place in every row.
// `name` becomes part of the test's name, which GoogleTest limits to letters, digits and
// underscores.
struct DivertCase {
    const char* name;
    bool sandboxed, hooks, trusted, optionsPlus, enabled;
    bool allowed;
};

class UpdateDivert : public ::testing::TestWithParam<DivertCase> {};

TEST_P(UpdateDivert, AllowsDivertingOnlyWithGesturesOnTheTapRunningAndNoOptionsPlus) {
    const auto& c = GetParam();
    // The surroundings are fixed when the desk is built, so the options must be complete before
    // that; `enabled` is a setting and goes through the road after launch.
    ShellDesk::Options options;
    options.sandboxed = c.sandboxed;
    options.hooks = c.hooks;
    options.trusted = c.trusted;
    options.optionsPlus = c.optionsPlus;
    ShellDesk desk(options);
    desk.launch();
    auto next = desk.delegate->settings;
    next.enabled = c.enabled;
    desk.onMain([&] { desk.delegate->applySettings(next); });
    desk.settle();
    EXPECT_EQ(desk.divert().allowed, c.allowed);
    EXPECT_EQ(desk.divert().optionsPlus, c.optionsPlus);
    EXPECT_EQ(gestureDiverted(desk), c.allowed);
    // The road saves and reconfigures whatever it allows.
    ASSERT_TRUE(desk.savedSettings());
    EXPECT_EQ(desk.savedSettings()->enabled, c.enabled);
}

// The rows after "normal" change one condition at a time, and each change alone is enough to
// forbid diverting. The sandbox is the exception that takes two rows: it forbids diverting without
// hooks and allows it with them.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateDivert,
                         ::testing::Values(DivertCase{"normal", false, false, true, false, true, true},
                                           DivertCase{"gesturesOff", false, false, true, false, false, false},
                                           DivertCase{"optionsPlusRuns", false, false, true, true, true, false},
                                           DivertCase{"notTrusted", false, false, false, false, true, false},
                                           DivertCase{"sandboxWithoutHooks", true, false, true, false, true, false},
                                           DivertCase{"sandboxWithHooks", true, true, true, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Known mice

MouseInfo mouseOnline(std::string id, std::string name, bool online, bool canSetDpi) {
    MouseInfo info(std::move(id), std::move(name), "Bolt");
    info.online = online;
    info.canSetDpi = canSetDpi;
    return info;
}

// The rows run in order on one delegate, so each builds on the records and the online state that
// the rows before it left.
struct Sighting {
    const char* what;
    int minutesLater;  // since the row before
    std::vector<MouseInfo> list;
    bool saved;                      // the settings file written for this list
    std::vector<std::string> known;  // the models remembered afterwards
};

// The rows fall at minutes 0, 1, 2, 3, 4, 5, 6, 12 and 42. The MX Master is recorded at 0, so its
// return at 5 is too soon to write and its return at 12 is not. The save at 3 for the M720 must
// leave the MX Master's record alone, or only nine minutes would have passed by 12.
TEST(KnownMice, WrittenAtMostOncePerTenMinutesAndOnlyWhenSomethingHappened) {
    const auto master = [](bool online) { return mouseOnline("c548-1", "MX Master 3S", online, false); };
    const auto other = [](bool canSetDpi) { return mouseOnline("c52b-2", "M720 Triathlon", true, canSetDpi); };
    const std::vector<Sighting> rows = {
        {"a new MX Master is remembered even without DPI", 0, {master(true)}, true, {"MX Master 3S"}},
        {"nothing new", 1, {master(true)}, false, {"MX Master 3S"}},
        {"another family without DPI is not", 1, {master(true), other(false)}, false, {"MX Master 3S"}},
        {"with DPI it is", 1, {master(true), other(true)}, true, {"M720 Triathlon", "MX Master 3S"}},
        {"offline: nothing to save", 1, {master(false), other(true)}, false, {"M720 Triathlon", "MX Master 3S"}},
        {"back online within ten minutes of its record", 1, {master(true), other(true)}, false,
         {"M720 Triathlon", "MX Master 3S"}},
        {"offline again", 1, {master(false), other(true)}, false, {"M720 Triathlon", "MX Master 3S"}},
        {"back online ten minutes after its record", 6, {master(true), other(true)}, true,
         {"M720 Triathlon", "MX Master 3S"}},
        {"staying online much later", 30, {master(true), other(true)}, false, {"M720 Triathlon", "MX Master 3S"}},
    };
    ShellDesk desk;
    // Made but not launched: a launch would also remember the desk's own simulated mice, and the
    // first row expects a single model.
    auto& delegate = desk.make();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        desk.clock()->advance(std::chrono::minutes(row.minutesLater));
        // The count runs on over the whole desk, so each row looks at the difference.
        const auto writes = desk.count("knownMiceSaved");
        desk.onMain([&] { delegate.sawMice(row.list); });
        EXPECT_EQ(desk.count("knownMiceSaved") - writes, row.saved ? 1u : 0u);
        std::vector<std::string> known;
        // The models come in order of name, not of arrival, so the M720 stands first although it
        // was met later.
        for (const auto& [model, record] : delegate.settings.knownMice) known.push_back(model);
        EXPECT_EQ(known, row.known);
        if (row.saved) {
            ASSERT_TRUE(desk.savedSettings());
            EXPECT_EQ(desk.savedSettings()->knownMice, delegate.settings.knownMice);
        }
    }
    EXPECT_EQ(delegate.settings.knownMice.at("MX Master 3S").model, "mx-master");
    // The last row moved the clock by 30 minutes without a new record, so the time must still be
    // that of the row before, when the mouse came back.
    EXPECT_EQ(delegate.settings.knownMice.at("MX Master 3S").lastSeen, desk.clock()->wallMilliseconds() - 30 * 60000);
}

TEST(KnownMice, TheFirstPublishedListCountsEveryOnlineMouseAsComingOnline) {
    ShellDesk desk;
    desk.launch();
    ASSERT_TRUE(desk.savedSettings());
    const auto known = desk.savedSettings()->knownMice;
    for (const char* model : {"MX Master 3S", "PRO X SUPERLIGHT", "MX Anywhere 3S"})
        EXPECT_TRUE(known.contains(model)) << model;
    // Online mice are kept by the service's id, while the remembered ones above are kept by model.
    EXPECT_EQ(desk.delegate->onlineMice.count(masterId), 1u);
}

// ---------------------------------------------------------------------------
// Settings sync's two hooks

TEST(SettingsHooks, AnUpdateThatChangesNothingIsNotApplied) {
    ShellDesk desk;
    desk.launch();
    std::optional<AppSettings> read;
    desk.onMain([&] { desk.delegate->readSettings([&](AppSettings s) { read = std::move(s); }); });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, desk.delegate->settings);

    // Taken before the updates, as the file's value to compare with once the third one has turned
    // `freezeCursor` over.
    const auto before = desk.savedSettings();
    std::vector<bool> answers;
    desk.onMain([&] {
        desk.delegate->updateSettings([](AppSettings s) { return s; }, [&](bool differed) { answers.push_back(differed); });
        // Normalization alone is no change either.
        desk.delegate->updateSettings(
            [](AppSettings s) {
                s.buttons["back"].shapes["upLeft"] = GestureAction{};  // an empty shape is dropped
                return s;
            },
            [&](bool differed) { answers.push_back(differed); });
        desk.delegate->updateSettings(
            [](AppSettings s) {
                s.freezeCursor = !s.freezeCursor;
                return s;
            },
            [&](bool differed) { answers.push_back(differed); });
    });
    // The answers stand in the order of the calls. The second is false because the comparison is
    // made after normalizing, which removes the one thing that update added.
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(desk.savedSettings()->freezeCursor, !before->freezeCursor);
}

}  // namespace
}  // namespace kestrilo::testing
