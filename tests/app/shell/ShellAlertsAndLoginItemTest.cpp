// The low-battery preview and the login item as start-up runs them, on the
// simulated desktop with the virtual mice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/shell/BatteryAlerts.h"
#include "app/shell/LoginItem.h"
#include "tests/app/shell/ShellDesk.h"

namespace kestrilo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::StartsWith;

// The desk's PRO X SUPERLIGHT reports 4 %: its alert comes with the first
// list of mice; the preview replaces it 3 s after start.
TEST(ShellBatteryAlert, TheFirstListsLowMouseIsAlertedAndThePreviewFollows3SecondsAfterStart) {
    ShellDesk::Options options;
    options.arguments = {"--preview-battery-alert"};
    ShellDesk desk(options);
    desk.launch();
    EXPECT_EQ(desk.logLines("battery: "), std::vector<std::string>{"battery: alert PRO X SUPERLIGHT 4%"});
    auto alerted = desk.delegate->batteryAlerts->batteryAlert;
    ASSERT_TRUE(alerted);
    EXPECT_EQ(alerted->card.detail(), "4% battery left");
    EXPECT_EQ(alerted->card.glyph().barColor, BatteryCard::bad);
    desk.advance(3s);
    EXPECT_TRUE(alerted->closed());
    const auto& panel = desk.delegate->batteryAlerts->batteryAlert;
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->visible());
    const auto lines = desk.logLines("battery: preview ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "battery: preview " + panel->card.name() + " " + std::to_string(panel->card.battery) + "%");
    // The card fades out and closes on the desk's clock.
    desk.advance(4450ms);
    EXPECT_FALSE(desk.delegate->batteryAlerts->batteryAlert);
}

TEST(ShellLoginItem, StartUpMakesTheSettingFollowTheEntrysExistence) {
    struct Row {
        const char* name;
        bool entry;
        bool setting;
    };
    for (const auto& row : {Row{"entryWithoutSetting", true, false}, Row{"settingWithoutEntry", false, true},
                            Row{"both", true, true}}) {
        SCOPED_TRACE(row.name);
        ShellDesk::Options options;
        options.settingsFile = std::string(row.setting ? R"({"startWithWindows": true})" : "{}");
        ShellDesk desk(options);
        // An entry that is not even readable counts: only its existence is looked at.
        if (row.entry) writeFile(LoginItem::file(), "not a desktop entry");
        desk.launch();
        EXPECT_EQ(desk.delegate->settings.startWithWindows, row.entry);
        ASSERT_TRUE(desk.savedSettings());
        EXPECT_EQ(desk.savedSettings()->startWithWindows, row.entry);
        EXPECT_EQ(readFile(LoginItem::file()).has_value(), row.entry);
    }
}

}  // namespace
}  // namespace kestrilo::testing
