// When the account service runs the settings and statistics sync of the
// held session, on a ManualClock. The syncers here hold every operation
// until the test answers it, so that each moment of the schedule can be
// looked at; the account itself is a real one of the local account service.
#include "app/account/AccountService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "app/mouse/ClockSemaphore.h"
#include "app/net/CurlTransport.h"
#include "core/json/Parser.h"
#include "core/stats/StatsStore.h"
#include "platform/runtime/ManualClock.h"
#include "tests/app/account/PageResults.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/LoopThread.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using Operation = AccountService::Operation;

// Every operation asked of every syncer, held until answered.
struct Ledger {
    struct Call {
        int syncer;  // which session's syncer (1, 2, ...)
        std::string what;
        // Set for operations that wait for the test. record() queues a call only when it has a
        // callback, so answer() can invoke this without checking it.
        AccountCallback<bool> done;
    };
    // Guards calls and log, which the syncers fill while the test thread reads them.
    std::mutex mutex;
    std::deque<Call> calls;
    std::vector<std::string> log;  // "1 pull", "1 forget", ...
    // Doubles as the source of the syncer ids: the settings factory raises it and the statistics
    // factory reuses the value. Both syncers of one session therefore share an id only if the
    // settings syncer is made first.
    int syncers = 0;

    // Operations without a callback, such as "forget" and "stats push", go into the log but not
    // into the queue. They show up in entries() and do not change held().
    void record(int syncer, std::string what, AccountCallback<bool> done = nullptr) {
        std::lock_guard lock(mutex);
        // The log line has to be built before `what` is moved into the queued call below.
        log.push_back(std::to_string(syncer) + " " + what);
        if (done) calls.push_back(Call{syncer, std::move(what), std::move(done)});
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex);
        return log;
    }
    std::size_t held() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // Answers the oldest held operation.
    std::string answer(AccountReply<bool> reply) {
        Call call;
        {
            std::lock_guard lock(mutex);
            // front() on an empty deque is undefined, so a missing operation is reported as a test
            // failure. The empty string returned then also fails a caller that compares it with
            // something like "1 pull".
            if (calls.empty()) {
                ADD_FAILURE() << "nothing to answer";
                return "";
            }
            call = std::move(calls.front());
            calls.pop_front();
        }
        // The callback runs after the lock is released. It may lead the service to ask for its
        // next operation, which comes back through record(), and that would lock the same
        // non-recursive mutex again.
        call.done(std::move(reply));
        return std::to_string(call.syncer) + " " + call.what;
    }
};

class HeldSettingsSync final : public AccountService::SettingsSyncing {
public:
    HeldSettingsSync(Ledger& ledger, int id) : ledger_(ledger), id_(id) {}
    void pull(AccountCallback<bool> done) override { ledger_.record(id_, "pull", std::move(done)); }
    void push(AccountCallback<bool> done) override { ledger_.record(id_, "push", std::move(done)); }
    void forget() override { ledger_.record(id_, "forget"); }

private:
    Ledger& ledger_;
    int id_;
};

// Statistics through the real client: the push and removal go to the
// service, so a hanging service hangs them.
class ClientStatsSync final : public AccountService::StatsSyncing {
public:
    ClientStatsSync(AccountClient client, Ledger& ledger, int id) : client_(std::move(client)), ledger_(ledger), id_(id) {}
    // Answering true here leaves no reason on the syncer's side to skip a push, which the quit
    // test below depends on.
    bool needsPush(const Stats&, std::int64_t) override { return true; }
    // The callback goes to the client and not to the ledger, so answer() cannot end this push and
    // awaitHeld() does not count it. It ends when the local service replies.
    void push(Stats, std::int64_t, AccountCallback<void> done) override {
        ledger_.record(id_, "stats push");
        client_.putStats(JSONValue(JSONValue::Object{}), "0a0a0a0a-0000-4000-8000-000000000001", "Desk", std::move(done));
    }
    bool pullsOnOpen(platform::Instant) override { return true; }
    // Unlike the statistics push, this one is held in the same queue as the settings operations. A
    // test that opens the statistics while signed in has to count it in awaitHeld().
    void pull(platform::Instant, AccountCallback<bool> done) override {
        ledger_.record(id_, "stats pull", std::move(done));
    }
    json::Value computers(const Stats&, std::int64_t) override { return json::Array{}; }
    // `done` is called whatever the reply says, so a refused deletion still lets the sign-out go
    // on. The lambda is mutable because a move_only_function<void()> cannot be called through a
    // const capture.
    void remove(std::chrono::seconds, std::move_only_function<void()> done) override {
        ledger_.record(id_, "stats remove");
        client_.deleteStats("0a0a0a0a-0000-4000-8000-000000000001",
                            [done = std::move(done)](AccountReply<void>) mutable { done(); });
    }
    void forget() override { ledger_.record(id_, "stats forget"); }

private:
    AccountClient client_;
    Ledger& ledger_;
    int id_;
};

class AccountScheduleTest : public ::testing::Test {
protected:
    // Builds the service on the main loop but does not start it; the tests that need start() call
    // it themselves. Only the clock is manual: requests go through curl to a local service process
    // and take real time.
    void SetUp() override {
        service_ = main_.call([&] {
            AccountService::Environment env;
            env.mainLoop = main_.loop();
            env.clock = clock_;
            env.transport = std::make_shared<CurlTransport>();
            env.dataDirectory = data_;
            env.sandboxed = true;
            env.syncers.settings = [this](const AccountClient&) {
                return std::make_unique<HeldSettingsSync>(ledger_, ++ledger_.syncers);
            };
            env.syncers.stats = [this](const AccountClient& client) {
                return std::make_unique<ClientStatsSync>(client, ledger_, ledger_.syncers);
            };
            auto service = AccountService::create(std::move(env));
            service->stats = std::make_shared<StatsStore>(data_, *Calendar::inZone("UTC"));
            service->onResult = [this](const AccountResult& r) { results_.push(r); };
            return service;
        });
    }
    // The service is let go on the main loop, which must still be running to do it, so the join
    // comes second. Its callbacks point at ledger_ and results_, which outlive it as members of
    // the fixture.
    void TearDown() override {
        main_.call([&] {
            service_.reset();
            return 0;
        });
        main_.join();
    }

    void onMain(std::function<void(AccountService&)> work) {
        main_.call([&] {
            work(*service_);
            return 0;
        });
    }
    AccountService::State state() {
        return main_.call([&] { return service_->state(); });
    }
    // Puts the type into the body, as the message carries both. Capturing the message by reference
    // works because onMain() comes back after the work has run.
    void handle(const std::string& type, const std::string& body = "{}") {
        auto message = json::parse(body).value();
        message.asObject()->set("type", type);
        onMain([&](AccountService& s) { s.handle(type, message); });
    }
    AccountResult result() { return results_.next(); }
    std::size_t pendingResults() {
        main_.sync();
        return results_.size();
    }
    // Waits for `count` operations held by the syncers (they are asked on
    // the main loop, or after a network answer).
    void awaitHeld(std::size_t count) {
        // Polls because an operation may depend on a real network answer that no clock step can
        // hurry. The check after the loop wants the exact number, so a surplus operation fails
        // too. A failed ASSERT leaves only this helper, and the test itself goes on.
        for (int i = 0; i < 3000 && ledger_.held() < count; ++i) {
            main_.sync();
            std::this_thread::yield();
        }
        ASSERT_EQ(ledger_.held(), count);
    }
    // The held callback runs on the test thread. The sync afterwards lets the main loop take up
    // the outcome before the test looks at state or at the next operation.
    std::string answer(AccountReply<bool> reply) {
        std::string which = ledger_.answer(std::move(reply));
        main_.sync();
        return which;
    }
    // The result of emailStart has to arrive before the code is looked up, since the service
    // issues the code while handling that request. Both results are consumed here, so the next
    // result() belongs to the test's own request.
    void signIn(const std::string& email) {
        handle("emailStart", R"({"email":")" + email + R"("})");
        ASSERT_EQ(result(), AccountResult::success("emailStart"));
        handle("emailVerify", R"({"email":")" + email + R"(","code":")" + server_.lastEmailCode(email) + R"("})");
        ASSERT_EQ(result(), AccountResult::success("emailVerify"));
    }
    void advance(std::chrono::seconds step) {
        clock_->advance(step);
        main_.sync();
    }

    // The order of these members matters: the data path needs the folder, the two environment
    // variables need the path and the server's address, and the loop needs the clock. All are in
    // place before SetUp() creates the service.
    testing::AccountServiceProcess server_;
    testing::TemporaryFolder root_;
    std::filesystem::path data_ = root_ / "data";
    testing::ScopedEnvironment dataVariable_{"KESTRILO_DATA", data_.string()};
    testing::ScopedEnvironment base_{"KESTRILO_ACCOUNT_URL", server_.url()};
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    testing::LoopThread main_{"main", clock_};
    Ledger ledger_;
    std::shared_ptr<AccountService> service_;
    testing::PageResults results_;
};

TEST_F(AccountScheduleTest, WhileSignedOutNothingRuns) {
    onMain([](AccountService& s) {
        s.start();
        s.settingsOpened();
        s.schedulePush();
        s.statsOpened();
        s.pushStatsOnQuit();
    });
    // Three times the 600 s step that brings a timed pull in the next test, so a timer running
    // while signed out would show. The log also lists operations that are not held, so its being
    // empty covers the statistics push as well.
    advance(1800s);
    EXPECT_TRUE(ledger_.entries().empty());
    EXPECT_FALSE(state().syncing);
}

TEST_F(AccountScheduleTest, ASignInPullsAtOnceAndLocalChangesPushOnce2sAfterTheLast) {
    onMain([](AccountService& s) { s.start(); });
    signIn("ann@example.com");
    awaitHeld(1);
    EXPECT_TRUE(state().syncing);
    EXPECT_EQ(answer(false), "1 pull");
    EXPECT_FALSE(state().syncing);
    EXPECT_TRUE(state().syncedAt);

    // The pushes are scheduled at 0, 1 and 2 s, and the loop ends at 3 s. A delay counted from the
    // first would have ended at 2 s; counted from the last it ends at 4 s, which is the one
    // further second below.
    for (int i = 0; i < 3; ++i) {
        onMain([](AccountService& s) { s.schedulePush(); });
        advance(1s);
    }
    EXPECT_EQ(ledger_.held(), 0u);  // 1 s after the third
    advance(1s);
    awaitHeld(1);
    EXPECT_EQ(answer(false), "1 push");
    // The three requests made one push between them: nothing else comes due in the next 10 s.
    advance(10s);
    EXPECT_EQ(ledger_.held(), 0u);

    // The pull timer.
    advance(600s);
    awaitHeld(1);
    EXPECT_EQ(answer(false), "1 pull");
}

TEST_F(AccountScheduleTest, SyncNowIsAnsweredByTheNextPullToFinish) {
    signIn("bob@example.com");
    awaitHeld(1);
    EXPECT_EQ(answer(false), "1 pull");

    // While a push runs: the push ends unanswered, the queued pull answers.
    onMain([](AccountService& s) { s.schedulePush(); });
    advance(2s);
    awaitHeld(1);
    handle("syncNow");
    EXPECT_EQ(answer(false), "1 push");
    // Checked before the queued pull is answered, because a result given by the push would
    // otherwise be taken for the pull's.
    EXPECT_EQ(pendingResults(), 0u);
    awaitHeld(1);
    EXPECT_EQ(answer(true), "1 pull");
    EXPECT_EQ(result(), AccountResult::success("syncNow"));

    // While a pull runs: its end answers, then one more pull runs.
    onMain([](AccountService& s) { s.settingsOpened(); });
    awaitHeld(1);
    handle("syncNow");
    EXPECT_EQ(answer(std::unexpected(AccountFailure(AccountError::api(503)))), "1 pull");
    EXPECT_EQ(result(), (AccountResult{"syncNow", false, "http_503", std::nullopt}));
    // The same failure is told in two ways: the page's result carries the status as "http_503",
    // while the state shows the general word "offline".
    EXPECT_EQ(state().error, "offline");
    awaitHeld(1);
    EXPECT_EQ(answer(false), "1 pull");
    EXPECT_FALSE(state().error);
    // One request gets one result, so the extra pull ends without another.
    EXPECT_EQ(pendingResults(), 0u);
}

TEST_F(AccountScheduleTest, FailuresOfASync) {
    signIn("cat@example.com");
    awaitHeld(1);
    EXPECT_EQ(answer(std::unexpected(AccountFailure(AccountError::offline()))), "1 pull");
    EXPECT_EQ(state().error, "offline");
    EXPECT_FALSE(state().syncedAt);

    onMain([](AccountService& s) { s.settingsOpened(); });
    awaitHeld(1);
    answer(false);
    EXPECT_FALSE(state().error);
    auto syncedAt = state().syncedAt;
    // Equality is exact because the manual clock has not moved since the pull was answered.
    EXPECT_EQ(syncedAt, clock_->wallMilliseconds());

    // Unresolved conflicts show no error; a failure of another kind counts as a bad reply.
    onMain([](AccountService& s) { s.settingsOpened(); });
    awaitHeld(1);
    answer(std::unexpected(AccountFailure(AccountError::conflicts())));
    EXPECT_FALSE(state().error);
    EXPECT_FALSE(state().syncing);
    handle("syncNow");
    awaitHeld(1);
    // The text "gave up" reaches neither the result nor the log line checked below; both say
    // "bad_response".
    answer(std::unexpected(AccountFailure::other("gave up")));
    EXPECT_EQ(result(), (AccountResult{"syncNow", false, "bad_response", std::nullopt}));

    // An expired session signs out.
    onMain([](AccountService& s) { s.settingsOpened(); });
    awaitHeld(1);
    answer(std::unexpected(AccountFailure(AccountError::expired())));
    EXPECT_FALSE(state().signedIn);
    EXPECT_EQ(state().error, "expired");
    auto lines = testing::diagMessages(data_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "account: sync failed: offline"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "account: sync failed: bad_response"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "account: session expired"), lines.end());
}

TEST_F(AccountScheduleTest, ADocumentRefusedForItsSizeIsToldAsThatAndNotAsANetworkDown) {
    signIn("eve@example.com");
    awaitHeld(1);
    answer(false);
    // The service's own word for it, a bare status, and the service's
    // document too large for us to read.
    for (const auto& [refusal, word] : {std::pair{AccountError::api(413, "too_large"), "too_large"},
                                        std::pair{AccountError::api(413), "http_413"},
                                        std::pair{AccountError::tooLarge(), "reply_too_large"}}) {
        SCOPED_TRACE(word);
        onMain([](AccountService& s) { s.schedulePush(); });
        advance(2s);
        awaitHeld(1);
        EXPECT_EQ(answer(std::unexpected(AccountFailure(refusal))), "1 push");
        EXPECT_EQ(state().error, word);
        // Each round needs the refused push to have ended and the session to be still held, or the
        // next scheduled push would not be the one operation that awaitHeld(1) expects.
        EXPECT_FALSE(state().syncing);
        EXPECT_TRUE(state().signedIn);
    }
    // Other refusals of the service still show as before.
    onMain([](AccountService& s) { s.settingsOpened(); });
    awaitHeld(1);
    answer(std::unexpected(AccountFailure(AccountError::api(400, "invalid_request"))));
    // Having a word of its own is not enough for a refusal to be shown: a 400 with
    // "invalid_request" gives "offline", whereas the 413 above kept "too_large".
    EXPECT_EQ(state().error, "offline");
}

TEST_F(AccountScheduleTest, SigningOutWhileAPullRunsLeavesItsAnswerWithoutEffect) {
    signIn("dan@example.com");
    awaitHeld(1);
    // Starts the 2 s delay before the sign-out, so that there is a pending push to drop. The 5 s
    // step at the end goes well past the moment it was due.
    onMain([](AccountService& s) { s.schedulePush(); });
    handle("signOut");
    EXPECT_EQ(result(), AccountResult::success("signOut"));
    // The ledger still owns the callback of the signed-out session, so the service has to cope
    // with an answer that arrives late.
    EXPECT_EQ(answer(true), "1 pull");
    EXPECT_FALSE(state().syncing);
    EXPECT_FALSE(state().syncedAt);
    advance(5s);
    EXPECT_EQ(ledger_.held(), 0u);  // the scheduled push went with the session
}

TEST_F(AccountScheduleTest, AnOperationOfThePreviousAccountNeitherCountsNorHoldsUpTheNext) {
    signIn("first@example.com");
    awaitHeld(1);  // account 1's pull is under way
    signIn("second@example.com");
    // Account 1's syncer was told to stop writing before account 2's was made.
    auto entries = ledger_.entries();
    auto forgot = std::find(entries.begin(), entries.end(), "1 forget");
    ASSERT_NE(forgot, entries.end());
    // The second syncer exists already, although its pull has not been asked for yet.
    EXPECT_EQ(ledger_.syncers, 2);
    EXPECT_EQ(ledger_.held(), 1u);  // account 2's pull waits for the one running

    // Account 1's operation agreed on a base before it heard.
    testing::writeFile(data_ / "sync-base.json", R"({"revision":7,"document":{},"kept":{}})");
    EXPECT_EQ(answer(true), "1 pull");
    EXPECT_FALSE(state().syncedAt);  // the old answer does not count
    awaitHeld(1);
    // Account 2's pull runs at once, and without account 1's base.
    EXPECT_FALSE(std::filesystem::exists(data_ / "sync-base.json"));
    EXPECT_EQ(answer(false), "2 pull");
    EXPECT_TRUE(state().syncedAt);
    EXPECT_EQ(state().email, "second@example.com");
}

TEST_F(AccountScheduleTest, SignOutRemovesThisComputersStatisticsBeforeTheLogout) {
    signIn("eve@example.com");
    awaitHeld(1);
    answer(false);
    (void)server_.control("DELETE", "/_control/requests");
    // The service's request log is cleared just before this, so that the POSTs of the sign-in are
    // not mistaken for those of the sign-out.
    handle("signOut");
    EXPECT_EQ(result(), AccountResult::success("signOut"));
    std::vector<std::string> seen;
    // The result of signOut may come before both requests have reached the service, so its log is
    // polled. Each reply holds the whole log, which is why `seen` is rebuilt in every round.
    for (int i = 0; i < 3000 && seen.size() < 2; ++i) {
        seen.clear();
        const json::Value log = json::parse(server_.control("GET", "/_control/requests").body).value();
        // The push that the sign-in started may still land first; the gate
        // only promises that the deletion follows it and the logout comes last.
        for (const auto& entry : *log.asArray())
            if (*entry.find("method")->asString() != "PUT")
                seen.push_back(*entry.find("method")->asString() + " " + *entry.find("path")->asString());
        std::this_thread::yield();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"DELETE /api/stats/0a0a0a0a-0000-4000-8000-000000000001",
                                              "POST /api/account/logout"}));
}

TEST_F(AccountScheduleTest, TheQuitPushWaitsAtMost2sForAHangingService) {
    signIn("fay@example.com");
    awaitHeld(1);
    answer(false);
    // Set after the sign-in and its pull are done, and limited to PUT on the statistics path, so
    // that nothing but a statistics push hangs.
    server_.knob(R"({"method":"PUT","path":"/api/stats/*","hang":true})");
    // The quit push blocks the main loop until it ends or its time is up. It is called from a
    // second thread because this one has to move the clock that the wait depends on.
    std::thread quitting([&] { onMain([](AccountService& s) { s.pushStatsOnQuit(); }); });
    // The clock may move only once the push is asleep on it. A step taken earlier would not count
    // towards the 2 s, and the join below would then wait for a deadline that is not reached.
    ASSERT_TRUE(ClockSemaphore::awaitSleepers(
        [](const auto& sleepers) {
            return std::any_of(sleepers.begin(), sleepers.end(),
                               [](const auto& s) { return s.purpose == "statistics push on quit"; });
        },
        30000ms));
    clock_->advance(1s);
    // After 1 s the wait must still be there; the second step reaches the 2 s limit and lets the
    // thread finish.
    EXPECT_TRUE(ClockSemaphore::awaitSleepers([](const auto& s) { return !s.empty(); }, 100ms));
    clock_->advance(1s);
    quitting.join();
    auto lines = testing::diagMessages(data_, testing::LastLine::mayBeUnfinished);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "stats: push on quit did not finish"), lines.end());
}

}  // namespace
}  // namespace kestrilo
