// The settings syncer against the local account service, through the real
// transport: pulls and pushes of one and of two computers, the conflict loop,
// the sync base it leaves behind, and what bad server documents change.
#include "core/sync/SettingsSyncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "app/net/CurlTransport.h"
#include "core/account/AccountEndpoints.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/SettingsStore.h"
#include "core/sync/SettingsSync.h"
#include "core/sync/SyncBase.h"
#include "tests/support/AccountReplies.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/AccountSignIn.h"
#include "tests/support/CannedHttpServer.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using testing::AccountServiceProcess;
using testing::parsed;

// One computer: its live settings behind the two hooks, and its data folder.
// The hooks answer on the calling thread, under a lock, like a main thread
// that serializes every change.
class Computer {
public:
    // Stores the path and touches no disk. The syncer is handed this folder and leaves its
    // "sync-base.json" there, so two computers in one test need two folders.
    explicit Computer(const std::filesystem::path& folder) : folder_(folder) {}

    // Hands out a copy taken under the lock, so a test can compare it at leisure even if an answer
    // arriving on another thread replaces live_ meanwhile.
    AppSettings settings() const {
        std::lock_guard lock(mutex_);
        return live_;
    }
    // `change` runs with the mutex held, and std::mutex is not recursive: it must work on its
    // argument and not call back into settings(), edit() or updates(). The result is normalized
    // because the update hook compares normalized values.
    void edit(const std::function<void(AppSettings&)>& change) {
        std::lock_guard lock(mutex_);
        change(live_);
        live_ = SettingsStore::normalize(live_);
    }
    // Runs once, just before the next transform is applied: a save on the
    // page landing between the syncer's two hops.
    void editBeforeNextUpdate(std::function<void(AppSettings&)> change) {
        std::lock_guard lock(mutex_);
        pendingEdit_ = std::move(change);
    }
    // Counts runs of the second hook, including those whose transform changed nothing. Zero
    // therefore proves that no merge reached the live settings at all, which is stronger than
    // finding them equal afterwards.
    int updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    const std::filesystem::path& folder() const { return folder_; }

    // Both lambdas hold `this`, so the Computer must outlive the syncer and any operation still
    // running. The first hook answers with a copy; the second applies the transform to whatever is
    // live at that moment, not to the copy read earlier. That gap is what editBeforeNextUpdate()
    // makes use of.
    SettingsSyncer::Hooks hooks() {
        return {
            [this](std::function<void(AppSettings)> answer) { answer(settings()); },
            [this](SettingsSyncer::Transform transform, std::function<void(bool)> answer) {
                bool changed = false;
                {
                    // The inner scope frees the mutex before answer() is called. The answer may
                    // carry the sync on and ask for the settings again on this same thread, which
                    // would deadlock if the lock were still held.
                    std::lock_guard lock(mutex_);
                    ++updates_;
                    if (pendingEdit_) {
                        // The member is emptied before the edit runs, so a second update in the
                        // same sync, such as one after a conflict, does not repeat it. The
                        // transform below then sees the edited settings.
                        std::exchange(pendingEdit_, nullptr)(live_);
                        live_ = SettingsStore::normalize(live_);
                    }
                    AppSettings next = SettingsStore::normalize(transform(live_));
                    // Compared after the pending edit has gone in, so the answer tells what the
                    // transform did and not what the page did. If the page sets the distance to 9
                    // and the transform returns its input, the answer is false although live_
                    // moved.
                    changed = !(next == live_);
                    live_ = std::move(next);
                }
                answer(changed);
            },
        };
    }

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    // Normalized from the start, as edit() and the update hook keep it, so a first transform that
    // alters nothing is not reported as a change just because the defaults were tidied.
    AppSettings live_ = SettingsStore::normalize(AppSettings{});
    std::function<void(AppSettings&)> pendingEdit_;
    int updates_ = 0;
};

// The service is reached from static helpers and shared by the suite's tests. What keeps tests
// apart is the user behind token_ and the folder root_; the service's request log has to be
// cleared explicitly.
class SettingsSyncerTest : public testing::AccountServiceSuite<SettingsSyncerTest> {
protected:
    void SetUp() override {
        // Must come first, because the sign-in below already talks to service_.
        AccountServiceSuite::SetUp();
        // A user of its own per test: every test starts with no settings on the server.
        static int users = 0;
        // The counter lives in this one function, so the parameterized suites derived from this
        // fixture go on counting where it stands and do not sign in again as an earlier test's
        // user.
        token_ = testing::signInByEmail(*service_, "syncer" + std::to_string(++users) + "@example.com");
    }

    AccountClient client(std::optional<std::string> token) const {
        return AccountClient(*URL::parse(service_->url()), std::move(token), transport_);
    }

    // Tests make a new syncer for nearly every operation, so what one sync hands to the next
    // passes through the computer's folder and live settings, not through memory of the syncer.
    SettingsSyncer syncer(Computer& computer) const {
        return SettingsSyncer(client(token_), computer.folder(), computer.hooks());
    }

    // Turns the callback into a return value: `done` fulfils the promise and the test thread
    // sleeps on the future. No loop has to be turned, because the Computer's hooks answer on the
    // thread that calls them. The answer must come once; a second set_value would throw.
    static SettingsSyncer::Outcome run(const SettingsSyncer& s, bool pull) {
        std::promise<SettingsSyncer::Outcome> promise;
        auto future = promise.get_future();
        auto done = [&promise](SettingsSyncer::Outcome outcome) { promise.set_value(std::move(outcome)); };
        if (pull)
            s.pull(done);
        else
            s.push(done);
        // A lost answer becomes a test failure after 30 seconds instead of a hang, and the
        // returned error makes the caller's own check on the outcome stop the test.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return std::unexpected(AccountFailure::other("no answer"));
        }
        return future.get();
    }
    static SettingsSyncer::Outcome pull(const SettingsSyncer& s) { return run(s, true); }
    static SettingsSyncer::Outcome push(const SettingsSyncer& s) { return run(s, false); }

    // The settings requests of this test's user, as "GET" or "PUT <baseRevision>".
    static std::vector<std::string> settingsRequests() {
        std::vector<std::string> out;
        // The log is filtered by path here, not by user, so what the list covers depends on when
        // the log was last cleared. server() and serverHolds() both clear it on their way out.
        const json::Value log = parsed(service_->control("GET", "/_control/requests").body);
        for (const auto& entry : *log.asArray()) {
            if (*entry.find("path")->asString() != "/api/settings") continue;
            std::string line = *entry.find("method")->asString();
            if (line == "PUT") {
                // The log keeps a request's body as text, so it is parsed a second time to reach
                // the number. An upload from a computer without a base shows as "PUT 0".
                auto body = parsed(*entry.find("body")->asString());
                line += " " + std::to_string(*body.find("baseRevision")->asInt64());
            }
            out.push_back(line);
        }
        return out;
    }

    // The server's copy, as its GET answers it.
    RemoteSettings server() const {
        // This read is itself a logged GET, so the log is emptied afterwards. A test must
        // therefore call settingsRequests() before server(), or it finds the list empty.
        std::promise<AccountReply<RemoteSettings>> promise;
        client(token_).getSettings([&](AccountReply<RemoteSettings> r) { promise.set_value(std::move(r)); });
        auto reply = promise.get_future().get();
        EXPECT_TRUE(reply);
        (void)service_->control("DELETE", "/_control/requests");
        // A failed read has been recorded by the EXPECT above; the empty value lets the test run
        // on to its own checks instead of dereferencing an error.
        return reply.value_or(RemoteSettings{});
    }

    // Stores `document` as the server's copy, through another computer's push.
    std::int64_t serverHolds(const SyncDocument& document) const {
        // An upload is accepted when it names the revision the service holds, so that is fetched
        // first. For a new user it is 0, and the first call stores revision 1.
        const RemoteSettings now = server();
        std::promise<AccountReply<PutResult>> promise;
        client(token_).putSettings(now.revision, document, [&](AccountReply<PutResult> r) { promise.set_value(std::move(r)); });
        auto reply = promise.get_future().get();
        // A refused upload is also a reply, so having one is not enough: asSaved() tells a stored
        // document from a conflict. On failure the function returns 0.
        EXPECT_TRUE(reply && reply->asSaved());
        (void)service_->control("DELETE", "/_control/requests");
        return reply && reply->asSaved() ? reply->asSaved()->revision : 0;
    }

    // A rule of the service: the next `times` uploads are refused with
    // `document` at `revision` as the server's copy.
    static json::Value conflictRule(std::int64_t revision, const SyncDocument& document, int times) {
        // The refusal is answered from this body alone and the stored copy stays as it was. The
        // named revision and document may therefore differ from what server() reports.
        json::Object body;
        body.append("revision", revision);
        body.append("settings", document.toJSON());
        json::Object rule;
        rule.append("method", "PUT");
        rule.append("path", "/api/settings");
        rule.append("status", 409);
        rule.append("json", std::move(body));
        rule.append("times", times);
        return rule;
    }
    // The rules go over in one request and are used up in list order: three rules with `times` 1
    // answer the first, second and third upload, and the fourth reaches the service itself.
    static void addRules(json::Array rules) {
        json::Object all;
        all.append("rules", std::move(rules));
        (void)service_->control("POST", "/_control/knobs", *json::write(json::Value(std::move(all)), json::Layout::Compact));
    }

    // Other messages in the log are dropped so that tests can compare the whole list exactly.
    // KESTRILO_DATA must point at `folder` while the sync runs, or there is nothing to find here.
    static std::vector<std::string> syncLines(const std::filesystem::path& folder) {
        std::vector<std::string> out;
        for (auto& line : testing::diagMessages(folder))
            if (line.starts_with("sync: ")) out.push_back(std::move(line));
        return out;
    }

    std::shared_ptr<HTTPTransport> transport_ = std::make_shared<CurlTransport>();
    std::string token_;
    testing::TemporaryFolder root_;
};


// With no base there is no telling who changed what, so the server wins wherever both sides have a
// value, and red gives way to white. For this new user the server stands at 1, the merge goes up
// as "PUT 1", and both sides end at 2.
TEST_F(SettingsSyncerTest, AFirstPullTakesTheServersUnitsKeepsOnlyLocalOnesAndUploadsTheMerge) {
    Computer here(root_ / "here");
    here.edit([](AppSettings& s) { s.colorway = "red"; s.devices["MX Master 3"].dpi = 1600; });
    // The server knows another colour and a button only the other edition has.
    SyncDocument theirs = SettingsSync::extract(SettingsStore::normalize(AppSettings{}), std::nullopt, {});
    theirs.root["shared"].object()->insert_or_assign("colorway", "white");
    theirs.root["shared"].object()->at("gestures").object()->insert_or_assign(
        "penButton", JSONValue(JSONValue::Object{{"tap", JSONValue(JSONValue::Object{{"mouse", "x"}})}}));
    // Emptied so that the mouse with dpi 1600 is certain to be missing on the server; its survival
    // then shows that a unit known to one side alone is kept.
    theirs.root["shared"].object()->at("devices").object()->clear();
    const std::int64_t revision = serverHolds(theirs);

    const auto outcome = pull(syncer(here));
    ASSERT_TRUE(outcome) << outcome.error().description();
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(here.settings().colorway, "white");                        // the server's unit won
    EXPECT_EQ(here.settings().devices.at("MX Master 3").dpi, 1600);    // only this computer had it
    // Read before server() below, which clears the log.
    EXPECT_EQ(settingsRequests(), (std::vector<std::string>{"GET", "PUT " + std::to_string(revision)}));

    const RemoteSettings after = server();
    EXPECT_EQ(after.revision, revision + 1);
    const auto base = SyncBase::load(here.folder());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->revision, after.revision);
    // The base is kept without null entries, so the server's copy has to lose its own before the
    // two can be equal.
    EXPECT_EQ(base->document, after.settings->withoutNulls());
    // A button this computer did not set must live through merge and upload; were it dropped, this
    // upload would delete the other edition's setting.
    EXPECT_TRUE(SettingsSync::gestures(base->document).contains("penButton"));
}

// With nothing on the server there is nothing to merge, so the update hook is not called and the
// outcome is false. The local document goes up against revision 0, and the base takes the revision
// the service gave it.
TEST_F(SettingsSyncerTest, AServerWithoutADocumentGetsTheLocalOneAndABaseIsSaved) {
    Computer here(root_ / "here");
    const auto outcome = pull(syncer(here));
    ASSERT_TRUE(outcome) << outcome.error().description();
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(here.updates(), 0);
    EXPECT_EQ(settingsRequests(), (std::vector<std::string>{"GET", "PUT 0"}));
    const auto base = SyncBase::load(here.folder());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->revision, server().revision);
    EXPECT_EQ(base->document, SettingsSync::extract(here.settings(), std::nullopt, {}));
}

// The push leaves server and base at 1, and the base is then rewritten to claim 6. The later store
// brings the server to 2, still below 6, so its white is ignored; with no local change either, the
// pull ends after its GET.
TEST_F(SettingsSyncerTest, AServerBehindTheBaseMergesNothing) {
    Computer here(root_ / "here");
    ASSERT_TRUE(push(syncer(here)));
    auto base = *SyncBase::load(here.folder());
    // The base claims a later revision than the server has.
    base.revision = server().revision + 5;
    base.save(here.folder());
    // The server's copy changes behind our back; it must not be merged.
    SyncDocument other = base.document;
    other.root["shared"].object()->insert_or_assign("colorway", "white");
    serverHolds(other);

    auto outcome = pull(syncer(here));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(here.updates(), 0);
    EXPECT_EQ(settingsRequests(), (std::vector<std::string>{"GET"}));

    // A local change is uploaded against the base's revision, unmerged; the
    // server refuses that revision, and only the conflict merge takes its copy.
    here.edit([](AppSettings& s) { s.colorway = "red"; });
    (void)service_->control("DELETE", "/_control/requests");
    outcome = pull(syncer(here));
    ASSERT_TRUE(outcome) << outcome.error().description();
    const auto requests = settingsRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET");
    EXPECT_EQ(requests[1], "PUT " + std::to_string(base.revision));
    // At the conflict merge the base says black, the server white and this computer red. The
    // colour was changed here since the base, so the local value wins, unlike in a first merge
    // without a base.
    EXPECT_EQ(here.settings().colorway, "red");
}

TEST_F(SettingsSyncerTest, ThreeConflictsThenSuccessMergeEachTimeAndLogEach) {
    testing::ScopedEnvironment data("KESTRILO_DATA", (root_ / "diag").string());
    Computer here(root_ / "here");
    here.edit([](AppSettings& s) { s.colorway = "red"; });
    // The server is at revision 3; its answers to the first three uploads
    // name revisions 1, 2 and 3 in turn, as if other computers kept saving.
    SyncDocument theirs = SettingsSync::extract(SettingsStore::normalize(AppSettings{}), std::nullopt, {});
    theirs.root["shared"].object()->insert_or_assign("pauseInGames", false);
    // Three stores of the same document bring the real revision to 3, so that the fourth upload,
    // naming the 3 from the last refusal, is one the service accepts.
    for (int i = 0; i < 3; ++i) serverHolds(theirs);
    addRules({conflictRule(1, theirs, 1), conflictRule(2, theirs, 1), conflictRule(3, theirs, 1)});

    const auto outcome = push(syncer(here));
    ASSERT_TRUE(outcome) << outcome.error().description();
    // Without a base the first merge lets the server's values win.
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(here.settings().pauseInGames);
    // The refused upload left no base to show that red was a change made here, so the server's
    // black replaces it.
    EXPECT_EQ(here.settings().colorway, "black");
    // Each retry names the revision that the refusal before it reported, and the accepted one
    // moves the server on to 4.
    EXPECT_EQ(settingsRequests(), (std::vector<std::string>{"PUT 0", "PUT 1", "PUT 2", "PUT 3"}));
    EXPECT_EQ(syncLines(root_ / "diag"), (std::vector<std::string>{
                                             "sync: revision conflict at 0, server has 1 (attempt 1)",
                                             "sync: revision conflict at 1, server has 2 (attempt 2)",
                                             "sync: revision conflict at 2, server has 3 (attempt 3)",
                                         }));
    const auto base = SyncBase::load(here.folder());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->revision, server().revision);
}

// The rule outlasts the retries: the first upload and three more are refused, and the fourth
// refusal ends the sync. The uploads name 0, 7, 7 and 7. Nothing was stored on the server, yet the
// base stays at 7, the copy last merged.
TEST_F(SettingsSyncerTest, FourConflictsGiveUpWithConflictAndKeepTheLastMergedBase) {
    testing::ScopedEnvironment data("KESTRILO_DATA", (root_ / "diag").string());
    Computer here(root_ / "here");
    SyncDocument theirs = SettingsSync::extract(SettingsStore::normalize(AppSettings{}), std::nullopt, {});
    addRules({conflictRule(7, theirs, 4)});

    const auto outcome = push(syncer(here));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), "conflict");
    EXPECT_EQ(settingsRequests().size(), 4u);
    const auto lines = syncLines(root_ / "diag");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "sync: revision conflict at 7, server has 7 (attempt 4)");
    const auto base = SyncBase::load(here.folder());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->revision, 7);
}

// The first two pulls give both computers the same base. Then a uploads its change, and b merges
// it and uploads both. The last pull of a is needed because a synced before b's change was on the
// server.
TEST_F(SettingsSyncerTest, TwoComputersEditingDifferentSlotsConvergeAfterOneSyncEach) {
    Computer a(root_ / "a");
    Computer b(root_ / "b");
    ASSERT_TRUE(pull(syncer(a)));
    ASSERT_TRUE(pull(syncer(b)));

    a.edit([](AppSettings& s) { s.buttons["back"].up = GestureAction::mouse("middle"); });
    b.edit([](AppSettings& s) { s.buttons["forward"].down = GestureAction::keys("Win+K"); });
    ASSERT_TRUE(pull(syncer(a)));
    ASSERT_TRUE(pull(syncer(b)));
    ASSERT_TRUE(pull(syncer(a)));

    EXPECT_EQ(a.settings(), b.settings());
    EXPECT_EQ(a.settings().buttons.at("back").up, GestureAction::mouse("middle"));
    EXPECT_EQ(a.settings().buttons.at("forward").down, GestureAction::keys("Win+K"));
}

// When b syncs, the slot differs from its base on both sides, and the local change wins and goes
// up. On its last pull a has changed nothing since its own base, so it takes b's value and gives
// up its own.
TEST_F(SettingsSyncerTest, TwoComputersEditingTheSameSlotConvergeOnTheOneThatSyncedLast) {
    Computer a(root_ / "a");
    Computer b(root_ / "b");
    ASSERT_TRUE(pull(syncer(a)));
    ASSERT_TRUE(pull(syncer(b)));

    a.edit([](AppSettings& s) { s.buttons["back"].up = GestureAction::mouse("middle"); });
    b.edit([](AppSettings& s) { s.buttons["back"].up = GestureAction::keys("Win+K"); });
    ASSERT_TRUE(pull(syncer(a)));
    ASSERT_TRUE(pull(syncer(b)));  // the last to sync: its own change wins
    ASSERT_TRUE(pull(syncer(a)));

    EXPECT_EQ(a.settings(), b.settings());
    EXPECT_EQ(a.settings().buttons.at("back").up, GestureAction::keys("Win+K"));
}

TEST_F(SettingsSyncerTest, ASaveLandingBetweenTheTwoHopsIsKeptAndUploaded) {
    Computer here(root_ / "here");
    ASSERT_TRUE(pull(syncer(here)));
    // Built from the agreed base, so the colour is the one difference the server brings, and the
    // distance can change from this side alone.
    SyncDocument theirs = SyncBase::load(here.folder())->document;
    theirs.root["shared"].object()->insert_or_assign("colorway", "white");
    serverHolds(theirs);

    // The page saves a new distance after the syncer read the settings.
    here.editBeforeNextUpdate([](AppSettings& s) { s.gestureDistanceMm = 9; });
    // The first hop reads the old distance, but the transform runs on the live settings that
    // already hold 9. A merge computed from the first copy and simply written back would undo the
    // page's save.
    const auto outcome = pull(syncer(here));
    ASSERT_TRUE(outcome) << outcome.error().description();
    EXPECT_EQ(here.settings().gestureDistanceMm, 9);
    EXPECT_EQ(here.settings().colorway, "white");
    const RemoteSettings after = server();
    ASSERT_TRUE(after.settings);
    EXPECT_EQ(after.settings->root.at("shared").object()->at("gestureDistanceMm"), JSONValue(9));
    // The upload moved the server past the revision that was merged, so the base must follow to
    // the uploaded one, or the next pull would merge this computer's own change as if it were
    // foreign.
    EXPECT_EQ(SyncBase::load(here.folder())->revision, after.revision);
}

// A stored base that is there but cannot be read this time: the operation
// fails, logged, and changes or sends nothing; the next one, reading it again,
// keeps the change made here since the last agreement.
struct FailedBaseRead {
    // Becomes part of the test's name, so it must be made of letters, digits and underscores, and
    // be unique among the rows.
    const char* name;
    bool pull;
    // An errno value; its system text must show up in the log line.
    int error;
    // The word that opens the error text, before the path, and so the word the log line is checked
    // for.
    const char* step;
};
// Makes the test framework print a row by its name instead of dumping its bytes.
void PrintTo(const FailedBaseRead& row, std::ostream* out) { *out << row.name; }

class SettingsSyncerFailedBaseReadTest : public SettingsSyncerTest,
                                         public ::testing::WithParamInterface<FailedBaseRead> {};

// The base says 6, the server 6 with white, and this computer 9. Treating the unreadable base as
// missing would turn this into a first merge, in which the server's 6 beats the user's 9. The sync
// has to fail instead.
TEST_P(SettingsSyncerFailedBaseReadTest, FailsTheSyncAndKeepsTheLocalChangeForTheNextOne) {
    testing::ScopedEnvironment data("KESTRILO_DATA", (root_ / "diag").string());
    const FailedBaseRead& row = GetParam();
    Computer here(root_ / "here");
    here.edit([](AppSettings& s) { s.gestureDistanceMm = 6; });
    ASSERT_TRUE(push(syncer(here)));
    // Another computer changes something else; the user here sets 9.
    SyncDocument theirs = SyncBase::load(here.folder())->document;
    theirs.root["shared"].object()->insert_or_assign("colorway", "white");
    serverHolds(theirs);
    here.edit([](AppSettings& s) { s.gestureDistanceMm = 9; });
    // The raw bytes are kept, not a loaded base, so that even a rewrite with equal meaning would
    // be noticed.
    const std::optional<std::string> baseBefore = testing::readFile(here.folder() / "sync-base.json");
    ASSERT_TRUE(baseBefore);

    SettingsSyncer failing = syncer(here);
    int reads = 0;
    // Replaces the reader on this one syncer, so the file itself stays intact and the next syncer
    // reads it normally. The counter shows that the failed read is not tried again within the
    // operation.
    failing.readBaseFile = [&](const std::filesystem::path& path) -> FileSystem::FileResult<std::string> {
        ++reads;
        return std::unexpected(platform::Error::fromErrno(std::string(row.step) + " " + path.string(), row.error));
    };
    const auto outcome = run(failing, row.pull);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(here.settings().gestureDistanceMm, 9);
    EXPECT_EQ(here.settings().colorway, "black");
    EXPECT_EQ(here.updates(), 0);
    EXPECT_EQ(testing::readFile(here.folder() / "sync-base.json"), baseBefore);
    const auto requests = settingsRequests();
    // Uploads are ruled out, while a GET is allowed: a pull may have asked the server before it
    // turned to the base.
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const auto& r) { return r.starts_with("PUT"); }));
    const auto lines = syncLines(root_ / "diag");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("sync: READ BASE FAILED " + std::string(row.step) + " "));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(std::strerror(row.error)));

    // The next sync reads the base and merges against it.
    (void)service_->control("DELETE", "/_control/requests");
    const auto next = run(syncer(here), row.pull);
    ASSERT_TRUE(next) << next.error().description();
    if (row.pull) EXPECT_EQ(here.settings().colorway, "white");
    EXPECT_EQ(here.settings().gestureDistanceMm, 9);
    const RemoteSettings after = server();
    ASSERT_TRUE(after.settings);
    EXPECT_EQ(after.settings->root.at("shared").object()->at("gestureDistanceMm"), JSONValue(9));
}

// Covers both operations against a file that cannot be opened and one that opens but fails while
// being read.
INSTANTIATE_TEST_SUITE_P(Reads, SettingsSyncerFailedBaseReadTest,
                         ::testing::Values(FailedBaseRead{"pullNoDescriptorLeft", true, EMFILE, "open"},
                                           FailedBaseRead{"pullInputOutputError", true, EIO, "read"},
                                           FailedBaseRead{"pushNoDescriptorLeft", false, EMFILE, "open"},
                                           FailedBaseRead{"pushInputOutputError", false, EIO, "read"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server document far over the bounds kept of one: what the pull applies
// and the base it saves stay within them. One larger than the service takes
// in one upload is none it could have stored: refused unread, with nothing
// taken and no base saved.
TEST(SettingsSyncerBounds, AHugeServerDocumentLeavesSettingsAndBaseWithinBounds) {
    struct Row {
        int mice;
        int games;
        bool taken;
    };
    // A mouse entry takes 66 bytes with its comma and a game 20. The first row is thus about
    // 720,000 bytes; the second is about 3.24 million, above 3 << 20, which is 3,145,728.
    for (const Row row : {Row{10000, 3000, true}, Row{40000, 30000, false}}) {
        SCOPED_TRACE(row.mice);
        testing::TemporaryFolder root;
        testing::ScopedEnvironment data("KESTRILO_DATA", (root / "diag").string());
        std::string mice, games;
        // Five padded digits keep the keys distinct and of equal length up to 39999. The comma
        // goes before all entries but the first, which keeps the JSON valid.
        for (int i = 0; i < row.mice; ++i)
            mice += fmt::format(R"({}"Mouse {:05}": {{"name": "Mouse {:05}", "lastSeen": {}}})", i ? "," : "", i, i,
                                1700000000000 + i);
        for (int i = 0; i < row.games; ++i) games += fmt::format(R"({}"Game number {:05}")", i ? "," : "", i);
        const std::string body = fmt::format(
            R"({{"revision": 5, "settings": {{"schemaVersion": 2, "shared": {{"gestureDistanceMm": 6, "knownMice": {{{}}}}},
            "platforms": {{"mac": {{"games": [{}]}}}}}}}})",
            mice, games);
        if (row.taken) {
            ASSERT_LT(body.size(), AccountEndpoints::uploadBytes);
        } else {
            ASSERT_GT(body.size(), 3u << 20);
        }
        testing::CannedHttpServer server;
        server.answer("/api/settings", {200, body, {{"Content-Type", "application/json"}}, {}});

        Computer here(root / "here");
        SettingsSyncer syncer(AccountClient(*URL::parse(server.base()), "token", std::make_shared<CurlTransport>()),
                              here.folder(), here.hooks());
        std::promise<SettingsSyncer::Outcome> promise;
        syncer.pull([&promise](SettingsSyncer::Outcome outcome) { promise.set_value(std::move(outcome)); });
        // The future may be taken after the pull has started, because the promise keeps a value
        // that was set earlier.
        auto answered = promise.get_future();
        ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
        const auto outcome = answered.get();  // the upload's answer is the canned document: what counts is what was kept
        if (!row.taken) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().code(), "reply_too_large");
            // The document says 6, so finding the default here shows that not even its small
            // values were taken from the refused reply.
            EXPECT_EQ(here.settings().gestureDistanceMm, AppSettings().gestureDistanceMm);
            EXPECT_TRUE(here.settings().knownMice.empty());
            EXPECT_FALSE(std::filesystem::exists(here.folder() / "sync-base.json"));
            continue;
        }

        // The server's values were taken, within the bounds.
        EXPECT_EQ(here.settings().gestureDistanceMm, 6);
        // Without this check an empty list would pass the upper bounds below, and a pull that took
        // nothing would look like one that trimmed.
        EXPECT_GT(here.settings().knownMice.size(), 0u);
        EXPECT_LE(here.settings().knownMice.size(), SyncDocument::Bounds::knownMice);
        EXPECT_LE(here.settings().games.size(), SyncDocument::Bounds::games);
        const auto base = SyncBase::load(here.folder());
        ASSERT_TRUE(base);
        EXPECT_LE(json::write(base->document.toJSON(), json::Layout::Compact)->size(),
                  SyncDocument::Bounds::documentBytes + 1024);
        // The file holds the revision as well as the document, so it is measured against a wider
        // limit than the compact document above.
        EXPECT_LT(std::filesystem::file_size(here.folder() / "sync-base.json"), 2 * SyncDocument::Bounds::documentBytes);
        EXPECT_LE(base->document.root.at("shared").object()->at("knownMice").object()->size(),
                  SyncDocument::Bounds::knownMice);
    }
}

struct BadReply {
    const char* name;
    std::string body;     // the whole GET reply
    std::string failure;  // the code word, or empty when the pull succeeds
};
void PrintTo(const BadReply& row, std::ostream* out) { *out << row.name; }

class SettingsSyncerBadReplyTest : public SettingsSyncerTest, public ::testing::WithParamInterface<BadReply> {};

// The push first sets up a base at revision 1 and local values that differ from the defaults, so a
// bad reply that reset or replaced them would show.
TEST_P(SettingsSyncerBadReplyTest, LeavesTheLocalSettingsAndTheBaseAlone) {
    Computer here(root_ / "here");
    here.edit([](AppSettings& s) { s.colorway = "red"; s.gestureDistanceMm = 6; });
    ASSERT_TRUE(push(syncer(here)));
    const AppSettings before = here.settings();
    const auto baseBefore = testing::readFile(here.folder() / "sync-base.json");
    // The reply is embedded as a JSON string, and writing it through json::write escapes its
    // quotes. The rule thus stays valid JSON even when the reply inside is "<html>" or cut short.
    std::string rule = std::string(R"({"method": "GET", "path": "/api/settings", "status": 200, "body": )") +
                       *json::write(json::Value(GetParam().body), json::Layout::Compact) + "}";
    (void)service_->control("POST", "/_control/knobs", rule);

    const auto outcome = pull(syncer(here));
    // Rows without a failure word leave outcome and base unchecked, since a document that parses
    // may be merged and a new base saved; for them the settings below are what counts.
    if (!GetParam().failure.empty()) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code(), GetParam().failure);
        EXPECT_EQ(testing::readFile(here.folder() / "sync-base.json"), baseBefore);
    }
    EXPECT_EQ(here.settings().colorway, before.colorway);
    EXPECT_EQ(here.settings().gestureDistanceMm, before.gestureDistanceMm);
    EXPECT_EQ(here.settings().buttons, before.buttons);
}

// Revision 99 is ahead of the base's 1, so the readable documents do count as news and reach the
// merge. There "far" must not displace the distance 6, nor the number 3 the colour red.
INSTANTIATE_TEST_SUITE_P(
    Replies, SettingsSyncerBadReplyTest,
    ::testing::Values(
        BadReply{"notJSON", "<html>", "bad_response"},
        BadReply{"revisionAsText", R"({"revision": "12", "settings": {}})", "bad_response"},
        BadReply{"tooDeep", "{\"revision\": 99, \"settings\": {\"a\": " + std::string(2000, '[') + "}}", "bad_response"},
        BadReply{"stringsWhereNumbersBelong",
                 R"({"revision": 99, "settings": {"schemaVersion": "two", "shared": {"gestureDistanceMm": "far",
                     "colorway": 3, "gestures": {"back": {"up": {"weird": 1}, "down": "x"}, "penButton": {}}}}})",
                 ""},
        BadReply{"wrongSchema", R"({"revision": 99, "settings": {"shared": [], "platforms": "mac"}})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo
