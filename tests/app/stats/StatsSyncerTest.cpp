// The statistics syncer against the local account service through the real
// transport: what is uploaded, push, pull and remove, the page's list, the
// write gate cancelling a hung upload, and a signed-out syncer that can no
// longer touch the next account's cache.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/net/CurlTransport.h"
#include "app/stats/StatsSyncer.h"
#include "core/json/Parser.h"
#include "core/stats/StatsStore.h"
#include "core/text/Text.h"
#include "platform/runtime/ManualClock.h"
#include "tests/support/AccountReplies.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/LoopThread.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AccountServiceProcess;
using testing::await;
using testing::parsed;
using Time = StatsSyncer::Time;

Time utc(year_month_day day, hours h = hours(0)) { return sys_days(day) + h; }

BatterySample sample(std::int64_t t, std::int64_t pct, bool charging = false) { return {t, pct, charging}; }

// `count` readings at time `t`, each a change from the one before.
std::vector<BatterySample> readingsAt(std::int64_t t, std::int64_t count) {
    // The level doubles as a serial number: with a count of 40 the levels run from 0 to 39 at one
    // time, so any reordering shows up in the comparison.
    std::vector<BatterySample> samples;
    for (std::int64_t pct = 0; pct < count; ++pct) samples.push_back(sample(t, pct));
    return samples;
}

// --- what is uploaded -----------------------------------------------------------

TEST(StatsSyncerThin, OnlyChangesAndTheNewestReadingSurviveInTimeOrder) {
    struct Case {
        std::string name;
        std::vector<BatterySample> in;
        std::vector<BatterySample> out;
    };
    // A reading is kept if its level or charging state differs from the one before it in time, or
    // if it is the newest. In the second-last group of equal levels, times 3, 1, 2 sort to 1, 2,
    // 3: 1 opens the list, 2 repeats it and goes, and 3 repeats it too but stays as the newest.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one", {sample(1, 50)}, {sample(1, 50)}},
        {"out of order, all equal", {sample(3, 50), sample(1, 50), sample(2, 50)}, {sample(1, 50), sample(3, 50)}},
        {"charging changes count",
         {sample(1, 50), sample(2, 50, true), sample(3, 50, true), sample(4, 49, true)},
         {sample(1, 50), sample(2, 50, true), sample(4, 49, true)}},
        {"equal times keep their order", {sample(5, 40), sample(5, 41), sample(5, 40)},
         {sample(5, 40), sample(5, 41), sample(5, 40)}},
        // Enough of them that a sort which is not stable moves some.
        {"many equal times keep their order", readingsAt(5, 40), readingsAt(5, 40)},
    };
    for (const auto& c : cases) EXPECT_EQ(StatsSyncer::thin(c.in), c.out) << c.name;
}

TEST(StatsSyncerThin, MoreThan720ChangesKeepTheLatestOfEachHour) {
    // The level alternates between 50 and 51, so every reading is a change and dropping repeats
    // removes nothing. Whatever disappears was removed by the hourly rule alone.
    auto alternating = [](std::size_t count) {
        std::vector<BatterySample> samples;
        // Four changes an hour, every 15 minutes.
        for (std::size_t i = 0; i < count; ++i)
            samples.push_back(sample(static_cast<std::int64_t>(i) * 900'000, 50 + static_cast<std::int64_t>(i % 2)));
        return samples;
    };
    EXPECT_EQ(StatsSyncer::thin(alternating(720)), alternating(720)) << "exactly 720 stay whole";

    auto thinned = StatsSyncer::thin(alternating(721));
    ASSERT_EQ(thinned.size(), 181u);  // hours 0-179 hold four samples each, hour 180 one
    // With four readings an hour, index hour * 4 + 3 is the last one of that hour: for hour 0 it
    // is index 3, at 45 minutes. Reading 721 has index 720 and falls alone into hour 180, so it is
    // kept as that hour's latest.
    for (std::size_t hour = 0; hour < 180; ++hour) EXPECT_EQ(thinned[hour], alternating(721)[hour * 4 + 3]);
    EXPECT_EQ(thinned.back(), alternating(721).back());
}

// Member order matters here: the log folder needs root, the loop needs the clock and the gate
// needs the loop. Destruction runs the other way, so the gate goes before the loop it works on.
// Tests that sign in use their own e-mail addresses, which keeps their stored lists apart on the
// service.
class StatsSyncerTest : public testing::AccountServiceSuite<StatsSyncerTest> {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path dir = root / "data";
    // The diagnostic log gets a folder of its own beside dir, so log files never mix with the
    // statistics cache that the tests look for in dir.
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", (root / "log").string()};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    testing::LoopThread gateLoop{"stats gate", clock};
    StatsWriteGate gate{gateLoop.loop(), gateLoop.loop()};
    std::shared_ptr<HTTPTransport> transport = std::make_shared<CurlTransport>();
    Calendar calendar = *Calendar::inZone("Europe/Berlin");
    Computer self{"6f1c2a4e-9b3d-4c5e-8f70-a1b2c3d4e5f6", "Studio"};
    // Berlin is one hour ahead of UTC in December, so this is 10:00 on the same civil day there.
    // The day limit of the payload is counted from that day.
    Time now = utc(2026y / 12 / 16, hours(9));
    // When the downloads start, on the clock that only goes forward.
    platform::Instant started = platform::Instant(hours(100));

    AccountClient client(std::optional<std::string> token = std::nullopt) const {
        return AccountClient(*URL::parse(service_->url()), std::move(token), transport);
    }
    // Signs in by e-mail code, as a user does, and answers the token.
    std::string signIn(const std::string& email) const {
        EXPECT_TRUE(await<void>([&](auto done) { client().emailStart(email, std::move(done)); }));
        std::string code;
        const json::Value outbox = parsed(service_->control("GET", "/_control/outbox").body);
        // The loop does not stop at the first match, so if several mails went to this address the
        // last one in the outbox supplies the code.
        for (const auto& sent : *outbox.asArray())
            if (*sent.find("email")->asString() == email) code = *sent.find("code")->asString();
        auto signedIn = await<SignIn>([&](auto done) { client().emailVerify(email, code, std::move(done)); });
        EXPECT_TRUE(signedIn);
        // The checks above are EXPECT because ASSERT cannot be used in a function that returns a
        // value. A failed sign-in therefore carries on, and the test fails at the check that
        // recorded it.
        return signedIn ? signedIn->token : "";
    }
    // All syncers made here share one cache folder and one gate. That is what lets a signed-out
    // syncer and its successor meet over the same cache file.
    std::shared_ptr<StatsSyncer> syncer(const std::string& token, Computer computer) {
        return std::make_shared<StatsSyncer>(client(token), std::move(computer), dir, calendar, gate);
    }
    std::shared_ptr<StatsSyncer> syncer(const std::string& token) { return syncer(token, self); }

    AccountReply<void> push(StatsSyncer& s, const Stats& stats) {
        return await<void>([&](auto done) { s.push(stats, now, std::move(done)); });
    }
    // The answer tells whether the download changed the cached list, not whether the request
    // succeeded; a failure would come back as the error of the reply.
    AccountReply<bool> pull(StatsSyncer& s) {
        return await<bool>([&](auto done) { s.pull(started, std::move(done)); });
    }
    std::vector<RemoteComputer> onServer(const std::string& token) {
        // This asks the service through a fresh client, past the syncer and its cache, so it shows
        // what was really stored.
        auto list = await<std::vector<RemoteComputer>>([&](auto done) { client(token).getStats(std::move(done)); });
        EXPECT_TRUE(list);
        return list.value_or(std::vector<RemoteComputer>());
    }
    // The methods and paths the service received for /api/stats, in order.
    static std::vector<std::string> statsRequests() {
        std::vector<std::string> seen;
        const json::Value log = parsed(service_->control("GET", "/_control/requests").body);
        for (const auto& r : *log.asArray()) {
            std::string path = *r.find("path")->asString();
            // Signing in also leaves requests in the log; the prefix keeps them out, so tests can
            // compare the whole list exactly.
            if (path.starts_with("/api/stats")) seen.push_back(*r.find("method")->asString() + " " + path);
        }
        return seen;
    }
    // Counted back from 2026-12-16, 120 days reach 2026-08-18, so that day is the oldest that is
    // uploaded and the day before it is just too old. In the battery list the reading at time 2
    // repeats the level at time 1 and is the one that thinning drops.
    Stats localStats() const {
        Stats stats;
        stats.gestures["2026-08-17"]["back.up"] = 9;  // 121 days back in Berlin
        stats.gestures["2026-08-18"]["back.up"] = 1;
        stats.gestures["2026-12-16"]["gesture.tap"] = 4;
        stats.battery["MX Master 3S"] = {sample(1, 80), sample(2, 80), sample(3, 79)};
        return stats;
    }

};


TEST_F(StatsSyncerTest, ThePayloadLeavesOutDaysBefore120CivilDaysBackAndThinsTheBattery) {
    auto s = syncer("");
    Stats sent = s->payload(localStats(), now);
    EXPECT_THAT(sent.gestures, ElementsAre(::testing::Key("2026-08-18"), ::testing::Key("2026-12-16")));
    EXPECT_EQ(sent.battery.at("MX Master 3S"), (std::vector<BatterySample>{sample(1, 80), sample(3, 79)}));

    // The page's own entry still shows every day the store holds, unthinned.
    auto list = s->computers(localStats(), now);
    // Nothing has been downloaded, so the list holds this computer alone, built from the
    // statistics passed in.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].stats, JSONValue::encoding(localStats()));
}

TEST_F(StatsSyncerTest, PushPullAndRemoveAgainstTheService) {
    std::string token = signIn("stats-roundtrip@example.com");
    auto s = syncer(token);
    EXPECT_TRUE(s->needsPush(Stats(), now)) << "a new syncer uploads once, even with nothing counted";

    ASSERT_TRUE(push(*s, localStats()));
    EXPECT_FALSE(s->needsPush(localStats(), now));
    Stats more = localStats();
    more.gestures["2026-12-16"]["gesture.tap"] = 5;
    // needsPush compares what would be uploaded with what was last accepted. One more tap changes
    // it, and so does a day passing with the same counts: the limit moves to 2026-08-19 and
    // 2026-08-18 drops out.
    EXPECT_TRUE(s->needsPush(more, now));
    EXPECT_TRUE(s->needsPush(localStats(), now + days(1))) << "a new day moves an old day out of the payload";

    auto stored = onServer(token);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, self.id);
    EXPECT_EQ(stored[0].name, "Studio");
    EXPECT_EQ(stored[0].platform, "mac");
    // The service holds the shortened payload, while the page shows the full local statistics for
    // the same computer.
    EXPECT_EQ(stored[0].stats, JSONValue::encoding(s->payload(localStats(), now)));

    // Another computer of the account, and a copy of this one under its id in
    // capitals, which the page's list must not show twice.
    ASSERT_TRUE(await<void>([&](auto done) {
        client(token).putStats(JSONValue(JSONValue::Object{}), "windows-pc", "Gaming PC", std::move(done));
    }));
    ASSERT_TRUE(await<void>([&](auto done) {
        client(token).putStats(JSONValue(JSONValue::Object{}), "6F1C2A4E-9B3D-4C5E-8F70-A1B2C3D4E5F6", "Old", std::move(done));
    }));

    // Before any download the page always asks for one. After the download at `started`, opening
    // it again within 60 seconds does not: 59 seconds is too early and exactly 60 is enough.
    EXPECT_TRUE(s->pullsOnOpen(started));
    EXPECT_EQ(pull(*s), AccountReply<bool>(true));
    EXPECT_FALSE(s->pullsOnOpen(started + seconds(59)));
    EXPECT_TRUE(s->pullsOnOpen(started + seconds(60)));
    EXPECT_EQ(pull(*s), AccountReply<bool>(false)) << "the same list again";
    auto cached = StatsCache::load(dir);
    ASSERT_TRUE(cached);
    // The cache keeps the service's list as it came, with this computer and its copy in capitals.
    // They are filtered out when the page's list is built, not when it is saved.
    EXPECT_EQ(cached->computers.size(), 3u);

    // Three cached entries become two: both spellings of this computer's id give way to one entry
    // made from the local statistics and stamped with `now`, and only the other computer is taken
    // from the cache.
    auto list = s->computers(localStats(), now);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (ComputerStats{self.id, "Studio", "mac", "2026-12-16T09:00:00.000Z", true,
                                      JSONValue::encoding(localStats())}));
    EXPECT_EQ(list[1].id, "windows-pc");
    EXPECT_EQ(list[1].name, "Gaming PC");
    EXPECT_FALSE(list[1].isSelf);

    // The argument is how many seconds the deletion may wait for earlier writes. Waiting for its
    // end first ensures that the request log and the service's list read below already reflect it.
    s->remove(3).wait();
    EXPECT_EQ(statsRequests().back(), "DELETE /api/stats/" + self.id);
    std::vector<std::string> left;
    for (const auto& c : onServer(token)) left.push_back(c.id);
    // The deletion names the exact id, so the copy in capitals stays: the service treats the two
    // spellings as different computers, although the page's list does not.
    EXPECT_THAT(left, ElementsAre("windows-pc", "6F1C2A4E-9B3D-4C5E-8F70-A1B2C3D4E5F6"));
}

TEST_F(StatsSyncerTest, AfterRemoveNothingIsUploadedAndTheCacheStaysAsItWas) {
    std::string token = signIn("stats-removed@example.com");
    auto s = syncer(token);
    s->remove(3).wait();
    (void)service_->control("DELETE", "/_control/requests");

    // The upload is refused before any request is sent, whereas the download still goes out and
    // only its result is discarded. That is why the log below holds one GET and no PUT, and why no
    // cache file appears.
    EXPECT_EQ(push(*s, localStats()), AccountReply<void>(std::unexpected(StatsSyncer::cancelled())));
    EXPECT_TRUE(s->needsPush(localStats(), now)) << "nothing was accepted";
    EXPECT_EQ(pull(*s), AccountReply<bool>(false));
    EXPECT_THAT(statsRequests(), ElementsAre("GET /api/stats"));
    EXPECT_FALSE(std::filesystem::exists(dir / "stats-cache.json"));
}

TEST_F(StatsSyncerTest, APushQueuedBehindAnotherIsRefusedWhenSignedOutBeforeItsTurn) {
    std::string token = signIn("stats-queued@example.com");
    auto s = syncer(token);
    // The delay applies to one upload only and keeps it in flight long enough for the second push
    // to be queued and the sign-out to happen behind it.
    service_->knob(R"({"method": "PUT", "path": "/api/stats/*", "delayMs": 500, "times": 1})");
    std::promise<AccountReply<void>> first, second;
    s->push(localStats(), now, [&](AccountReply<void> reply) { first.set_value(std::move(reply)); });
    gateLoop.sync();  // the first upload has passed its test and is on its way
    s->push(localStats(), now, [&](AccountReply<void> reply) { second.set_value(std::move(reply)); });
    // The second push was queued while still signed in. It is refused all the same, because the
    // test is made when its turn comes and not when push is called.
    s->forget();
    EXPECT_TRUE(first.get_future().get()) << "the upload in flight still lands";
    EXPECT_EQ(second.get_future().get(), AccountReply<void>(std::unexpected(StatsSyncer::cancelled())));
    EXPECT_THAT(statsRequests(), ElementsAre("PUT /api/stats/" + self.id));
}

TEST_F(StatsSyncerTest, ADeletionAtSignOutCancelsAHungUploadAfterThreeSeconds) {
    std::string token = signIn("stats-hung@example.com");
    auto s = syncer(token);
    service_->knob(R"({"method": "PUT", "path": "/api/stats/*", "hang": true, "times": 1})");
    std::promise<AccountReply<void>> pushed;
    s->push(localStats(), now, [&](AccountReply<void> reply) { pushed.set_value(std::move(reply)); });
    // The service holds the upload once it has it.
    while (statsRequests().empty()) std::this_thread::yield();

    auto deletion = s->remove(StatsSyncer::signOutWait.count());
    // The deletion has to be waiting, with its limit running on the manual clock, before time
    // moves. Advancing earlier would spend those seconds before the limit had begun to count.
    gateLoop.sync();
    clock->advance(seconds(2));
    gateLoop.sync();
    EXPECT_THAT(testing::diagMessages(root / "log"), IsEmpty());
    // Two seconds have passed without a cancellation; this third one reaches the limit exactly.
    clock->advance(seconds(1));
    gateLoop.sync();

    auto upload = pushed.get_future().get();
    ASSERT_FALSE(upload);
    // The upload had already started, so it ends with the error of a broken-off request.
    // StatsSyncer::cancelled() is the answer for an upload that was never sent.
    EXPECT_TRUE(upload.error().is(AccountError::Case::offline)) << upload.error().description();
    deletion.wait();
    EXPECT_THAT(testing::diagMessages(root / "log"), ElementsAre("stats: a write still on its way was cancelled"));
    EXPECT_THAT(statsRequests(), ElementsAre("PUT /api/stats/" + self.id, "DELETE /api/stats/" + self.id));
    EXPECT_THAT(onServer(token), IsEmpty());
}

TEST_F(StatsSyncerTest, ASignedOutSyncerCannotWriteTheNextAccountsCache) {
    std::string first = signIn("stats-first@example.com");
    std::string second = signIn("stats-second@example.com");
    ASSERT_TRUE(await<void>([&](auto done) {
        client(first).putStats(JSONValue(JSONValue::Object{}), "first-users-pc", "First's PC", std::move(done));
    }));

    auto old = syncer(first);
    // Holding back one download leaves time for the whole change of accounts before the first
    // user's list arrives.
    service_->knob(R"({"method": "GET", "path": "/api/stats", "delayMs": 500, "times": 1})");
    std::promise<AccountReply<bool>> pulled;
    old->pull(started, [&](AccountReply<bool> reply) { pulled.set_value(std::move(reply)); });

    // Sign-out of the first user and sign-in of the second while the download
    // is on its way.
    old->forget();
    // The file is removed while the old download is still out, so any cache found at the end could
    // only have been written by a late reply.
    StatsCache::deleteFrom(dir);
    auto next = syncer(second, self);
    EXPECT_EQ(pull(*next), AccountReply<bool>(false)) << "the second user has no computers yet";

    // The first user's list did hold a computer, so a syncer still signed in would answer true
    // here and save it. After forget the reply is dropped and counts as no change.
    EXPECT_EQ(pulled.get_future().get(), AccountReply<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(dir / "stats-cache.json"));
    EXPECT_EQ(next->computers(Stats(), now).size(), 1u);
}

}  // namespace
}  // namespace kestrilo
