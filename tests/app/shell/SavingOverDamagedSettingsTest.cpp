// Every road that saves the settings over a settings.json that cannot be read
// as settings: the program's own saves (after loading the damaged file at
// start-up, or while it runs), a settings-sync pull, and the settings tool's
// save and import. Each keeps the readable previous copy and the damaged bytes
// in the backups, however the file was damaged.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/net/CurlTransport.h"
#include "core/json/Writer.h"
#include "core/store/SettingsStore.h"
#include "core/sync/SettingsSyncer.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/AccountSignIn.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/SettingsText.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::ShellDesk;
using testing::writeFile;

using testing::settingsText;

bool readsAsSettings(const std::optional<std::string>& text) {
    return text && SettingsStore::decoder().decode<AppSettings>(*text).has_value();
}

// The same document as UTF-16, little end first, as an editor may save it.
std::string inUtf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

struct Damage {
    const char* name;
    std::string bytes;
};

const std::vector<Damage>& damages() {
    static const std::vector<Damage> all{
        {"cut short", settingsText(3200).substr(0, settingsText(3200).size() / 2)},
        {"not JSON", "{\"version\": 3, \"enabled\": tru}"},
        {"wrong types", "[{\"version\": 3, \"dpi\": 1600}]"},
        {"a text of other bytes", inUtf16(settingsText(3200))},
        {"empty", ""},
    };
    return all;
}

// What a road left in the data folder, checked while the road's program
// still runs: the previous copy holds the last settings saved before the
// damage, settings.json holds settings again, and the damaged bytes lie in
// the backups once (an empty file had nothing to keep).
void expectKept(const std::filesystem::path& dir, const std::string& lastGood, const Damage& damage) {
    EXPECT_EQ(readFile(dir / "settings.json.bak"), lastGood);
    EXPECT_TRUE(readsAsSettings(readFile(dir / "settings.json")));
    int copies = 0;
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "backups", code))
        copies += entry.path().filename().string().ends_with("-unreadable.json") &&
                  readFile(entry.path()) == damage.bytes;
    EXPECT_EQ(copies, damage.bytes.empty() ? 0 : 1) << "copies of the damaged bytes in the backups";
}

// Two good saves: settings.json holds 2400 DPI and its previous copy 1600.
void saveTwice(const std::filesystem::path& dir) {
    ASSERT_TRUE(SettingsStore::save(*SettingsStore::decoder().decode<AppSettings>(settingsText(1600)), dir));
    ASSERT_TRUE(SettingsStore::save(*SettingsStore::decoder().decode<AppSettings>(settingsText(2400)), dir));
}

// Damages settings.json, giving the previous copy it had then.
std::string damage(const std::filesystem::path& dir, const Damage& how) {
    const std::string lastGood = readFile(dir / "settings.json.bak").value_or("<none>");
    EXPECT_TRUE(readsAsSettings(lastGood));
    writeFile(dir / "settings.json", how.bytes);
    return lastGood;
}

class SavingOverDamagedSettings : public ::testing::Test {
public:
    // The program started on the damaged file: the mice it meets at start-up
    // are its first save.
    void startUpThenSave(const Damage& how) {
        ShellDesk desk;
        const auto dir = desk.dataFolder();
        saveTwice(dir);
        const std::string lastGood = damage(dir, how);
        desk.launch();
        ASSERT_EQ(desk.count("knownMiceSaved"), 1u);
        expectKept(dir, lastGood, how);
    }

    // The file is damaged under the running program; its menu's switch saves.
    void saveWhileRunning(const Damage& how) {
        ShellDesk desk;
        const auto dir = desk.dataFolder();
        saveTwice(dir);
        desk.launch();
        const std::string lastGood = damage(dir, how);
        desk.onMain([&] { desk.delegate->setEnabled(!desk.delegate->settings.enabled); });
        expectKept(dir, lastGood, how);
    }

    // Another computer changed the synced settings; the pull saves them.
    void syncPull(const Damage& how) {
        ShellDesk desk;
        const auto dir = desk.dataFolder();
        saveTwice(dir);
        desk.launch();
        static int users = 0;
        const std::string token = testing::signInByEmail(service_, "damaged" + std::to_string(++users) + "@example.com");
        const SettingsSyncer syncer(AccountClient(*URL::parse(service_.url()), token, transport_), dir,
                                    desk.delegate->syncHooks());
        // The first pull of the session hands this computer's settings up.
        ASSERT_TRUE(pull(desk, syncer));
        otherComputerSetsColorway(token, "white");
        const std::string lastGood = damage(dir, how);
        const auto outcome = pull(desk, syncer);
        ASSERT_TRUE(outcome) << outcome.error().description();
        ASSERT_EQ(desk.delegate->settings.colorway, "white");
        expectKept(dir, lastGood, how);
    }

    void toolSaves(const Damage& how) { runTool(how, {}); }
    void toolImports(const Damage& how) {
        writeFile(imports_ / "import.json", settingsText(800));
        runTool(how, {"--import", (imports_ / "import.json").string()});
    }

private:
    void runTool(const Damage& how, const std::vector<std::string>& arguments) {
        testing::TemporaryFolder root;
        const auto dir = root / "data";
        saveTwice(dir);
        const std::string lastGood = damage(dir, how);
        auto result = testing::runChild(KESTRILO_SETTINGS_TOOL, arguments, {{"KESTRILO_DATA", dir.string()}},
                                        testing::ChildStreams::outputAndErrors);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        expectKept(dir, lastGood, how);
    }

    // Runs a pull, turning the main loop (the test thread) until it answers.
    static SettingsSyncer::Outcome pull(ShellDesk& desk, const SettingsSyncer& syncer) {
        std::promise<SettingsSyncer::Outcome> promise;
        auto future = promise.get_future();
        syncer.pull([&promise](SettingsSyncer::Outcome outcome) { promise.set_value(std::move(outcome)); });
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (future.wait_for(1ms) != std::future_status::ready) {
            desk.loop->runUntilIdle();
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "no answer";
                return std::unexpected(AccountFailure::other("no answer"));
            }
        }
        desk.loop->runUntilIdle();
        return future.get();
    }

    void otherComputerSetsColorway(const std::string& token, const std::string& colorway) const {
        const std::string auth = "Authorization: Bearer " + token + "\r\nX-Kestrilo-Client: desktop\r\n";
        const auto current = AccountClient::remoteSettings(service_.request("GET", "/api/settings", "", auth).body);
        ASSERT_TRUE(current && current->settings);
        SyncDocument document = *current->settings;
        (*document.root["shared"].object())["colorway"] = colorway;
        json::Object body;
        body.append("baseRevision", current->revision);
        body.append("settings", document.toJSON());
        const auto reply = service_.request("PUT", "/api/settings", *json::write(json::Value(body)),
                                            auth + "Content-Type: application/json\r\n");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    testing::TemporaryFolder imports_;
    testing::AccountServiceProcess service_;
    std::shared_ptr<HTTPTransport> transport_ = std::make_shared<CurlTransport>();
};

TEST_F(SavingOverDamagedSettings, EveryRoadKeepsTheReadablePreviousCopyAndTheDamagedBytes) {
    struct Road {
        const char* name;
        void (SavingOverDamagedSettings::*save)(const Damage&);
    };
    const Road roads[] = {
        {"start-up over the damage", &SavingOverDamagedSettings::startUpThenSave},
        {"a save of the running program", &SavingOverDamagedSettings::saveWhileRunning},
        {"a sync pull", &SavingOverDamagedSettings::syncPull},
        {"the settings tool's save", &SavingOverDamagedSettings::toolSaves},
        {"the settings tool's import", &SavingOverDamagedSettings::toolImports},
    };
    for (const Road& road : roads) {
        for (const Damage& how : damages()) {
            SCOPED_TRACE(std::string(road.name) + ", " + how.name);
            (this->*road.save)(how);
        }
    }
}

}  // namespace
}  // namespace kestrilo
