// Settings sync inside the whole application: the presets read at start-up
// from the bundle's page folder, and the syncer running through the
// delegate's own two hooks against the local account service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/net/CurlTransport.h"
#include "core/json/Writer.h"
#include "core/store/SettingsStore.h"
#include "core/sync/SettingsSync.h"
#include "core/sync/SettingsSyncer.h"
#include "core/sync/SyncBase.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/SourceRoot.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/AccountSignIn.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using testing::ShellDesk;

// A bundle folder of the test's own; `presets` is the page folder's
// "presets.json", none when not given.
// A bundle whose page folder holds `presets`; without "index.html" (`page`
// false) the folder is no page folder, and the page is served from elsewhere.
std::optional<platform::Bundle> bundleIn(const std::filesystem::path& root, std::optional<std::string> presets,
                                         bool page = true) {
    const auto app = root / "Kestrilo.app" / "Contents";
    testing::writeFile(app / "MacOS" / "Kestrilo", "");
    std::filesystem::create_directories(app / "Resources" / "wwwroot");
    if (page) testing::writeFile(app / "Resources" / "wwwroot" / "index.html", "<!doctype html>");
    if (presets) testing::writeFile(app / "Resources" / "wwwroot" / "presets.json", *presets);
    return platform::Bundle::containing(app / "MacOS" / "Kestrilo");
}

ShellDesk::Options withBundle(std::optional<platform::Bundle> bundle) {
    ShellDesk::Options options;
    options.bundle = std::move(bundle);
    return options;
}

std::string shippedPresets() {
    return testing::readFile(std::filesystem::path(testing::sourceRoot()) / "resources/wwwroot/presets.json").value_or("");
}

// The table is the process's; every test leaves it empty again.
struct PresetsReset {
    ~PresetsReset() { SettingsSync::setPresets(Presets()); }
};

TEST(DelegatePresets, AreReadFromThePageFolderAtStartUp) {
    PresetsReset reset;
    testing::TemporaryFolder root;
    ShellDesk desk(withBundle(bundleIn(root.path(), shippedPresets())));
    desk.launch();
    const auto table = SettingsSync::presets();
    ASSERT_NE(table->action("copy"), nullptr);
    // A key action that is a preset here travels as the preset.
    EXPECT_EQ(SettingsSync::slot(GestureAction::keys("Cmd+C"), "mac"), JSONValue(JSONValue::Object{{"preset", "copy"}}));
    EXPECT_TRUE(desk.logLines("sync: NO PRESETS").empty());
}

// The presets are those of the folder that the page is served from: a
// bundle's folder without the page is not that folder.
TEST(DelegatePresets, AreNotReadFromABundleFolderThatServesNoPage) {
    PresetsReset reset;
    testing::TemporaryFolder root;
    const std::string onlyHere = R"({"actions":[{"id":"only-here","windows":{"combo":"Ctrl+Shift+9","label":"Nine"},)"
                                 R"("mac":{"combo":"Cmd+Shift+9","label":"Nine"}}]})";
    auto bundle = bundleIn(root.path(), onlyHere, false);
    ShellDesk desk(withBundle(bundle));
    desk.launch();
    EXPECT_EQ(SettingsSync::presets()->action("only-here"), nullptr);
    for (const auto& line : desk.logLines("sync: NO PRESETS"))
        EXPECT_EQ(line.find(bundle->resourceURL()->string()), std::string::npos) << line;
}

TEST(DelegatePresets, AMissingFileIsLoggedOnceAndLeavesTheTableEmpty) {
    PresetsReset reset;
    testing::TemporaryFolder root;
    auto bundle = bundleIn(root.path(), std::nullopt);
    ShellDesk desk(withBundle(bundle));
    desk.launch();
    EXPECT_TRUE(SettingsSync::presets()->actions.empty());
    EXPECT_EQ(desk.logLines("sync: NO PRESETS"),
              (std::vector<std::string>{"sync: NO PRESETS at " +
                                        (*bundle->resourceURL() / "wwwroot" / "presets.json").string()}));
}

class DelegateSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        desk_.launch();
        static int users = 0;
        token_ = testing::signInByEmail(service_, "delegate" + std::to_string(++users) + "@example.com");
        // The first sync of the session: the server takes this computer's
        // settings, and both now agree on a base.
        ASSERT_TRUE(pull(syncer(desk_.delegate->syncHooks())));
        ASSERT_TRUE(SyncBase::load(desk_.dataFolder()));
    }

    SettingsSyncer syncer(SettingsSyncer::Hooks hooks) const {
        return SettingsSyncer(AccountClient(*URL::parse(service_.url()), token_, transport_), desk_.dataFolder(),
                              std::move(hooks));
    }

    // Runs a pull, turning the main loop (the test thread) until it answers.
    SettingsSyncer::Outcome pull(const SettingsSyncer& s) {
        std::promise<SettingsSyncer::Outcome> promise;
        auto future = promise.get_future();
        s.pull([&promise](SettingsSyncer::Outcome outcome) { promise.set_value(std::move(outcome)); });
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (future.wait_for(1ms) != std::future_status::ready) {
            desk_.loop->runUntilIdle();
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "no answer";
                return std::unexpected(AccountFailure::other("no answer"));
            }
        }
        desk_.loop->runUntilIdle();
        return future.get();
    }

    // Another computer changes the server's copy and uploads it.
    void otherComputerSaves(const std::function<void(JSONValue::Object& shared)>& change) const {
        const auto current = AccountClient::remoteSettings(
            service_.request("GET", "/api/settings", "", "Authorization: Bearer " + token_ + "\r\n" + client).body);
        ASSERT_TRUE(current);
        SyncDocument document = current->settings.value_or(SyncDocument());
        change(*document.root["shared"].object());
        json::Object body;
        body.append("baseRevision", current->revision);
        body.append("settings", document.toJSON());
        const auto reply = service_.request("PUT", "/api/settings", *json::write(json::Value(body)),
                                            "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n" + client);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    SyncDocument serverDocument() const {
        const auto reply = service_.request("GET", "/api/settings", "", "Authorization: Bearer " + token_ + "\r\n" + client);
        auto remote = AccountClient::remoteSettings(reply.body);
        EXPECT_TRUE(remote && remote->settings) << reply.body;
        return remote && remote->settings ? *remote->settings : SyncDocument();
    }

    static constexpr const char* client = "X-Kestrilo-Client: desktop\r\n";

    testing::AccountServiceProcess service_;
    ShellDesk desk_;
    std::shared_ptr<HTTPTransport> transport_ = std::make_shared<CurlTransport>();
    std::string token_;
};

TEST_F(DelegateSyncTest, APullGoesDownTheSettingsRoadAndIsSaved) {
    otherComputerSaves([](JSONValue::Object& shared) { shared["colorway"] = "white"; });
    const auto outcome = pull(syncer(desk_.delegate->syncHooks()));
    ASSERT_TRUE(outcome) << outcome.error().description();
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(desk_.delegate->settings.colorway, "white");
    ASSERT_TRUE(desk_.savedSettings());
    EXPECT_EQ(desk_.savedSettings()->colorway, "white");
    const auto base = SyncBase::load(desk_.dataFolder());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->document, serverDocument().withoutNulls());
}

TEST_F(DelegateSyncTest, ASaveLandingBetweenTheTwoHopsIsKeptAndUploaded) {
    otherComputerSaves([](JSONValue::Object& shared) { shared["colorway"] = "white"; });
    SettingsSyncer::Hooks hooks = desk_.delegate->syncHooks();
    // Right after the syncer read the settings, and before its update runs
    // on the main loop, the page saves a new gesture distance.
    auto read = hooks.settings;
    auto saved = std::make_shared<bool>(false);
    hooks.settings = [this, read, saved](std::function<void(AppSettings)> answer) {
        read([this, answer, saved](AppSettings settings) {
            answer(std::move(settings));
            if (std::exchange(*saved, true)) return;
            AppSettings edited = desk_.delegate->settings;
            edited.gestureDistanceMm = 9;
            desk_.delegate->applySettings(edited);
        });
    };

    const auto outcome = pull(syncer(hooks));
    ASSERT_TRUE(outcome) << outcome.error().description();
    ASSERT_TRUE(*saved);
    EXPECT_EQ(desk_.delegate->settings.gestureDistanceMm, 9);
    EXPECT_EQ(desk_.delegate->settings.colorway, "white");
    EXPECT_EQ(desk_.savedSettings()->gestureDistanceMm, 9);
    const SyncDocument uploaded = serverDocument();
    EXPECT_EQ(uploaded.root.at("shared").object()->at("gestureDistanceMm"), JSONValue(9));
    EXPECT_EQ(uploaded.root.at("shared").object()->at("colorway"), JSONValue("white"));
}

TEST_F(DelegateSyncTest, AnUploadThatFailsAfterThePullLeavesTheMergeLiveAndTheBaseAtTheServersCopy) {
    otherComputerSaves([](JSONValue::Object& shared) { shared["colorway"] = "white"; });
    const SyncDocument servers = serverDocument().withoutNulls();
    AppSettings mine = desk_.delegate->settings;
    mine.buttons["back"].up = GestureAction::mouse("middle");
    desk_.onMain([&] { desk_.delegate->applySettings(mine); });
    service_.knob(R"({"method": "PUT", "path": "/api/settings", "status": 500, "times": 1})");

    const auto outcome = pull(syncer(desk_.delegate->syncHooks()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(desk_.delegate->settings.colorway, "white");
    EXPECT_EQ(desk_.delegate->settings.buttons.at("back").up, GestureAction::mouse("middle"));
    const auto base = SyncBase::load(desk_.dataFolder());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->document, servers);

    // The next pull finds nothing new on the server and sends the difference.
    const auto again = pull(syncer(desk_.delegate->syncHooks()));
    ASSERT_TRUE(again) << again.error().description();
    EXPECT_EQ(SettingsSync::gestures(serverDocument()).at("back").at("up"),
              JSONValue(JSONValue::Object{{"mouse", "middle"}}));
}

}  // namespace
}  // namespace kestrilo
