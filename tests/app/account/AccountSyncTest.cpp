// Two computers of one account, each with its own account service, data
// folder and live settings, syncing through the local account service with
// the real settings syncer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/account/AccountService.h"
#include "app/account/SessionSettingsSync.h"
#include "app/account/SessionStatsSync.h"
#include "app/net/CurlTransport.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/stats/StatsStore.h"
#include "core/store/SettingsStore.h"
#include "platform/runtime/ManualClock.h"
#include "tests/app/account/PageResults.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/LoopThread.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;

// One computer: its main loop, its live settings (changed only there), its
// account service.
class Computer {
public:
    explicit Computer(const std::filesystem::path& data,
                      platform::WallTime wall = platform::WallTime(std::chrono::seconds(1'700'000'000)))
        : data_(data), clock_(std::make_shared<platform::ManualClock>(std::chrono::seconds(1000), wall)) {
        service_ = main_.call([&] {
            SettingsSyncer::Hooks hooks;
            hooks.settings = [this](std::function<void(AppSettings)> answer) {
                main_.loop()->perform([this, answer = std::move(answer)] { answer(live_); });
            };
            hooks.update = [this](SettingsSyncer::Transform transform, std::function<void(bool)> answer) {
                main_.loop()->perform([this, transform = std::move(transform), answer = std::move(answer)] {
                    AppSettings changed = SettingsStore::normalize(transform(live_));
                    const bool differs = !(changed == live_);
                    live_ = std::move(changed);
                    answer(differs);
                });
            };
            AccountService::Environment env;
            env.mainLoop = main_.loop();
            env.clock = clock_;
            env.transport = std::make_shared<CurlTransport>();
            env.dataDirectory = data_;
            env.sandboxed = true;
            env.syncers.settings = SessionSettingsSync::factory(hooks, data_);
            env.syncers.stats = SessionStatsSync::factory(data_);
            auto service = AccountService::create(std::move(env));
            service->stats = std::make_shared<StatsStore>(data_, Calendar::inCurrentZone());
            service->onResult = [this](const AccountResult& r) { results_.push(r); };
            service->onSettingsChanged = [this] { ++settingsChanged_; };
            service->onStatsChanged = [this] {
                std::lock_guard lock(mutex_);
                ++statsChanged_;
                changed_.notify_all();
            };
            service->onChange = [this](const AccountService::State& state) {
                std::lock_guard lock(mutex_);
                syncing_ = state.syncing;
                changed_.notify_all();
            };
            service->start();
            return service;
        });
    }
    ~Computer() {
        main_.call([&] {
            service_.reset();
            return 0;
        });
        main_.join();
    }

    void handle(const std::string& type, const std::string& body = "{}") {
        auto message = json::parse(body).value();
        message.asObject()->set("type", type);
        main_.loop()->perform([this, type, message] { service_->handle(type, message); });
    }
    AccountResult result() { return results_.next(); }
    AppSettings live() {
        return main_.call([&] { return live_; });
    }
    void change(std::function<void(AppSettings&)> edit) {
        main_.call([&] {
            edit(live_);
            service_->schedulePush();
            return 0;
        });
    }
    AccountService::State state() {
        return main_.call([&] { return service_->state(); });
    }
    // Asks for the other computers' statistics, as the page's statistics
    // panel does, and answers the page's list once the pull is in.
    json::Value openStatistics() {
        main_.call([&] {
            service_->statsOpened();
            return 0;
        });
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return statsChanged_ > 0; })) << "no statistics";
        lock.unlock();
        return main_.call([&] {
            auto list = service_->computers(service_->stats->snapshot(), clock_->wallMilliseconds());
            return list ? *list : json::Value();
        });
    }
    // The page shows the statistics again, without waiting for a change.
    void showStatistics() {
        main_.call([&] {
            service_->statsOpened();
            return 0;
        });
    }
    // The system's time set to `wall` (the clock that only goes forward stays).
    void setWallTime(platform::WallTime wall) { clock_->setWallTime(wall); }
    platform::WallTime wallNow() const { return clock_->wallNow(); }

    // One gesture of the gesture button, counted as the input thread does.
    void gesture() { (void)statsStore()->recordGesture("gesture", "up", GestureResult::down, clock_->wallNow()); }
    std::shared_ptr<StatsStore> statsStore() {
        return main_.call([&] { return service_->stats; });
    }
    std::string today() { return statsStore()->dayKey(clock_->wallNow()); }
    // What the delegate does with the statistics at quit.
    void quit() {
        main_.call([&] {
            service_->stats->save();
            service_->pushStatsOnQuit();
            return 0;
        });
    }
    int settingsChanged() {
        return main_.call([&] { return settingsChanged_; });
    }
    void advance(std::chrono::seconds step) {
        clock_->advance(step);
        main_.sync();
    }
    // Waits until no settings operation runs (a generous bound for a
    // broken one).
    void settle() {
        main_.sync();
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return !syncing_; })) << "still syncing";
    }

private:
    std::filesystem::path data_;
    std::shared_ptr<platform::ManualClock> clock_;
    testing::LoopThread main_{"main", clock_};
    AppSettings live_;
    int settingsChanged_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool syncing_ = false;
    int statsChanged_ = 0;
    std::shared_ptr<AccountService> service_;
    testing::PageResults results_;
};

// The local account service on a port of its own, and a folder for the
// computers of a test, whose logs go into one folder of it.
struct AccountWorld {
    testing::AccountServiceProcess server;
    testing::ScopedEnvironment base{"KESTRILO_ACCOUNT_URL", server.url()};
    testing::TemporaryFolder root;
    testing::ScopedEnvironment data{"KESTRILO_DATA", (root / "log").string()};
};

void signIn(Computer& computer, const testing::AccountServiceProcess& server, const std::string& email) {
    computer.handle("emailStart", R"({"email":")" + email + R"("})");
    ASSERT_EQ(computer.result(), AccountResult::success("emailStart"));
    computer.handle("emailVerify", R"({"email":")" + email + R"(","code":")" + server.lastEmailCode(email) + R"("})");
    ASSERT_EQ(computer.result(), AccountResult::success("emailVerify"));
    computer.settle();
}

TEST(AccountSync, ABindingChangedOnOneComputerAppearsOnTheOtherAfterSyncNow) {
    AccountWorld world;
    auto& server = world.server;
    const auto& root = world.root;
    Computer desk(root / "desk");
    Computer laptop(root / "laptop");
    signIn(desk, server, "sam@example.com");
    signIn(laptop, server, "sam@example.com");

    desk.change([](AppSettings& s) { s.buttons["back"].up = GestureAction::keys("Shift+Win+T"); });
    desk.advance(2s);
    desk.settle();
    EXPECT_TRUE(desk.state().syncedAt);

    EXPECT_NE(laptop.live().buttons["back"].up, GestureAction::keys("Shift+Win+T"));
    laptop.handle("syncNow");
    EXPECT_EQ(laptop.result(), AccountResult::success("syncNow"));
    EXPECT_EQ(laptop.live().buttons["back"].up.combo, "Shift+Win+T");
    EXPECT_GE(laptop.settingsChanged(), 1);

    // Each computer uploaded its statistics when it signed in; the laptop's
    // panel lists itself first, then the desk.
    json::Value computers = laptop.openStatistics();
    ASSERT_TRUE(computers.asArray()) << json::write(computers).value_or("");
    EXPECT_EQ(computers.asArray()->size(), 2u) << json::write(computers).value_or("");
}

// The downloads of every computer's statistics that the service received.
std::size_t statsDownloads(const testing::AccountServiceProcess& server) {
    std::size_t count = 0;
    auto log = json::parse(server.control("GET", "/_control/requests").body);
    if (!log || !log->asArray()) return 0;
    for (const auto& request : *log->asArray()) {
        const auto* method = request.find("method");
        const auto* path = request.find("path");
        if (method && path && method->asString() && path->asString() && *method->asString() == "GET" &&
            path->asString()->starts_with("/api/stats"))
            ++count;
    }
    return count;
}

// Showing the statistics downloads them at most once a minute, timed by the
// clock that only goes forward: the system's time set back an hour does not
// hold the next download back for that hour.
TEST(AccountSync, StatisticsShownAMinuteLaterAreDownloadedAgainAfterTheWallClockWentBack) {
    AccountWorld world;
    auto& server = world.server;
    const auto& root = world.root;
    Computer desk(root / "desk");
    signIn(desk, server, "kim@example.com");
    (void)desk.openStatistics();
    const std::size_t first = statsDownloads(server);
    ASSERT_GE(first, 1u);

    desk.setWallTime(desk.wallNow() - 1h);
    desk.advance(61s);
    desk.showStatistics();
    // The download is the real service's work: polled, with a bound for a broken run.
    for (int i = 0; i < 2000 && statsDownloads(server) == first; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(statsDownloads(server), first + 1);

    // Within the minute, none.
    desk.advance(30s);
    desk.showStatistics();
    desk.settle();
    EXPECT_EQ(statsDownloads(server), first + 1);
}

// The count of a gesture made while a step of the sign-in is held on the
// server (the code's exchange, the first settings pull, the first upload of
// the statistics), at 23:40 UTC, where the local date is a day ahead of
// UTC's, a day behind it or the same: the statistics in memory (what the
// page is sent), stats.json at quit and the upload at quit, as another
// computer of the account lists it, all hold every gesture.
TEST(AccountSync, AGestureRightAfterASignInIsCountedWhateverTheZonesDate) {
    struct Zone {
        const char* name;
        const char* day;  // the local date at 2026-12-17 23:40 UTC
    };
    const std::vector<Zone> zones = {
        {"Pacific/Kiritimati", "2026-12-18"}, {"Pacific/Pago_Pago", "2026-12-17"}, {"UTC", "2026-12-17"}};
    struct Held {
        const char* step;
        const char* knob;
        bool beforeTheAnswer;  // the gesture comes while the sign-in itself is still unanswered
    };
    const std::vector<Held> steps = {
        {"the code's exchange", R"({"method":"POST","path":"/api/account/email/verify","delayMs":1000})", true},
        {"the first settings pull", R"({"method":"GET","path":"/api/settings","delayMs":1000})", false},
        {"the first upload of the statistics", R"({"method":"PUT","path":"/api/stats/*","delayMs":1000})", false},
    };
    const platform::WallTime wall{std::chrono::seconds(1'797'550'800)};
    int run = 0;
    for (const auto& zone : zones) {
        for (const auto& held : steps) {
            SCOPED_TRACE(std::string(zone.name) + ", held: " + held.step);
            testing::ScopedEnvironment tz("TZ", zone.name);
            AccountWorld world;
            auto& server = world.server;
            const auto& root = world.root;
            Computer desk(root / "desk", wall);
            ASSERT_EQ(desk.today(), zone.day);
            for (int i = 0; i < 3; ++i) desk.gesture();

            const std::string email = "zone" + std::to_string(++run) + "@example.com";
            desk.handle("emailStart", R"({"email":")" + email + R"("})");
            ASSERT_EQ(desk.result(), AccountResult::success("emailStart"));
            server.knob(held.knob);
            desk.handle("emailVerify",
                        R"({"email":")" + email + R"(","code":")" + server.lastEmailCode(email) + R"("})");
            if (held.beforeTheAnswer) desk.gesture();
            ASSERT_EQ(desk.result(), AccountResult::success("emailVerify"));
            if (!held.beforeTheAnswer) desk.gesture();
            desk.settle();
            using Days = std::map<std::string, std::map<std::string, std::int64_t>>;
            const Days four{{zone.day, {{"gesture.down", 4}}}};
            EXPECT_EQ(desk.statsStore()->snapshot().gestures, four) << "what the page is sent";

            server.clearKnobs();
            desk.quit();
            EXPECT_EQ(StatsStore::load(root / "desk").gestures, four) << "stats.json";

            Computer laptop(root / "laptop", wall);
            signIn(laptop, server, email);
            const json::Value computers = laptop.openStatistics();
            const auto* list = computers.asArray();
            ASSERT_TRUE(list);
            int others = 0;
            for (const auto& entry : *list) {
                if (entry.find("self") && *entry.find("self") == json::Value(true)) continue;
                ++others;
                auto stats = Stats::fromJSON(*entry.find("stats"));
                ASSERT_TRUE(stats);
                EXPECT_EQ(stats->gestures, four) << "the upload at quit";
            }
            EXPECT_EQ(others, 1) << json::write(computers).value_or("");
        }
    }
}

}  // namespace
}  // namespace kestrilo
