// The account client against the local account service, through the real
// transport: the service's own answers, and the ones its knobs make it give.
#include "core/account/AccountClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "app/net/CurlTransport.h"
#include "core/json/Parser.h"
#include "tests/support/AccountReplies.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using testing::AccountServiceProcess;
using testing::await;
using testing::parsed;

class AccountClientTest : public testing::AccountServiceSuite<AccountClientTest> {
protected:
    AccountClient client(std::optional<std::string> token = std::nullopt) const {
        return AccountClient(*URL::parse(service_->url() + "/ignored/prefix?q=1"), std::move(token), transport_);
    }

    // Signs in by e-mail code, the way a user does.
    SignIn signIn(const std::string& email) const {
        EXPECT_TRUE(await<void>([&](auto done) { client().emailStart(email, std::move(done)); }));
        std::string code = service_->lastEmailCode(email);
        auto signedIn = await<SignIn>([&](auto done) { client().emailVerify(email, code, std::move(done)); });
        EXPECT_TRUE(signedIn);
        return signedIn.value_or(SignIn{});
    }

    static json::Array requests() { return *parsed(service_->control("GET", "/_control/requests").body).asArray(); }

    std::shared_ptr<HTTPTransport> transport_ = std::make_shared<CurlTransport>();
};


TEST_F(AccountClientTest, EveryRequestNamesTheClientAndABodyIsDescribedAndTheTokenGoesOnEveryCall) {
    SignIn session = signIn("headers@example.com");
    AccountClient withToken = client(session.token);
    ASSERT_TRUE(await<AccountUser>([&](auto done) { withToken.me(std::move(done)); }));
    ASSERT_TRUE(await<AccountUser>([&](auto done) { withToken.rename("New Name", std::move(done)); }));
    // A sign-in call made while holding a token carries it too.
    (void)await<void>([&](auto done) { withToken.emailStart("headers@example.com", std::move(done)); });

    auto log = requests();
    ASSERT_GE(log.size(), 5u);
    for (const auto& entry : log) {
        EXPECT_EQ(*entry.find("client"), json::Value("desktop"));
        EXPECT_EQ(*entry.find("accept"), json::Value("application/json"));
        bool hasBody = !entry.find("body")->asString()->empty();
        EXPECT_EQ(*entry.find("contentType"), hasBody ? json::Value("application/json") : json::Value())
            << *entry.find("path")->asString();
    }
    // The two calls of the sign-in had no token; the last three had it.
    EXPECT_TRUE(log[0].find("authorization")->isNull());
    EXPECT_TRUE(log[1].find("authorization")->isNull());
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(*log[i].find("authorization"), json::Value("bearer"));
        EXPECT_EQ(*log[i].find("user"), json::Value(session.user.id));
    }
    EXPECT_EQ(*log[2].find("path"), json::Value("/api/account/me"));  // the base's own path gave way
}

TEST_F(AccountClientTest, StatusesAndTheirErrorsWithOneLogLineEach) {
    testing::TemporaryFolder data;
    testing::ScopedEnvironment dataFolder("KESTRILO_DATA", data.path().string());
    SignIn session = signIn("statuses@example.com");
    AccountClient c = client(session.token);

    struct Case {
        std::string knob;  // for GET /api/account/me
        std::optional<AccountError> error;
        std::string logLine;  // empty: none
    };
    const Case cases[] = {
        {"", std::nullopt, ""},
        {R"({"status":204})", AccountError::badResponse(), ""},
        {R"({"status":401})", AccountError::expired(), "account: GET /api/account/me -> 401 "},
        {R"({"status":401,"json":{"error":"unauthorized"}})", AccountError::expired(),
         "account: GET /api/account/me -> 401 unauthorized"},
        {R"({"status":401,"json":{"error":"mfa_required"}})", AccountError::api(401, "mfa_required"),
         "account: GET /api/account/me -> 401 mfa_required"},
        {R"({"status":409,"json":{"error":"conflict"}})", AccountError::api(409, "conflict"),
         "account: GET /api/account/me -> 409 conflict"},
        {R"({"status":429,"headers":{"Retry-After":" 30 "}})", AccountError::api(429, std::nullopt, 30),
         "account: GET /api/account/me -> 429 "},
        {R"({"status":429,"headers":{"Retry-After":"+7"},"json":{"error":"slow_down"}})",
         AccountError::api(429, "slow_down", 7), "account: GET /api/account/me -> 429 slow_down"},
        {R"({"status":429,"headers":{"Retry-After":"Wed, 21 Oct 2015 07:28:00 GMT"}})", AccountError::api(429),
         "account: GET /api/account/me -> 429 "},
        // One sign at most, then digits.
        {R"({"status":429,"headers":{"Retry-After":"-5"}})", AccountError::api(429, std::nullopt, -5),
         "account: GET /api/account/me -> 429 "},
        {R"({"status":429,"headers":{"Retry-After":"+-5"}})", AccountError::api(429),
         "account: GET /api/account/me -> 429 "},
        {R"({"status":429,"headers":{"Retry-After":"-+5"}})", AccountError::api(429),
         "account: GET /api/account/me -> 429 "},
        {R"({"status":429,"headers":{"Retry-After":"++5"}})", AccountError::api(429),
         "account: GET /api/account/me -> 429 "},
        {R"({"status":429})", AccountError::api(429), "account: GET /api/account/me -> 429 "},
        {R"({"status":500,"body":"<html>Internal error</html>"})", AccountError::api(500),
         "account: GET /api/account/me -> 500 "},
        {R"({"status":200,"body":"not json"})", AccountError::badResponse(), ""},
        {R"({"status":200,"json":{"user":{"id":"u"}}})", AccountError::badResponse(), ""},
    };
    for (const Case& k : cases) {
        if (!k.knob.empty()) {
            auto rule = parsed(k.knob);
            rule.asObject()->set("method", "GET");
            rule.asObject()->set("path", "/api/account/me");
            rule.asObject()->set("times", 1);
            service_->knob(json::write(rule).value());
        }
        std::filesystem::remove(data.path() / "diag.log");
        auto reply = await<AccountUser>([&](auto done) { c.me(std::move(done)); });
        if (!k.error) {
            ASSERT_TRUE(reply) << k.knob;
            EXPECT_EQ(reply->email, "statuses@example.com");
        } else {
            ASSERT_FALSE(reply) << k.knob;
            ASSERT_TRUE(reply.error().accountError()) << k.knob;
            EXPECT_EQ(*reply.error().accountError(), *k.error) << k.knob;
        }
        auto lines = testing::diagMessages(data.path());
        if (k.logLine.empty())
            EXPECT_TRUE(lines.empty()) << k.knob;
        else
            EXPECT_EQ(lines, std::vector<std::string>{k.logLine}) << k.knob;
        for (const auto& line : lines) EXPECT_EQ(line.find(session.token), std::string::npos);
    }
    EXPECT_EQ(AccountError::api(500).code(), "http_500");
}

TEST_F(AccountClientTest, RevisionsAreWholeNumbersThatFit) {
    AccountClient c = client(signIn("revisions@example.com").token);
    struct Case {
        std::string body;
        std::optional<std::int64_t> revision;  // nothing: a bad reply
    };
    const Case cases[] = {
        {R"({"revision":5.7,"settings":{"a":1}})", 5},
        {R"({"revision":-2.5})", -2},
        {R"({"revision":9007199254740993})", 9007199254740993},
        {R"({"revision":"5"})", std::nullopt},
        {R"({"revision":1e300})", std::nullopt},
        {R"({"revision":9.3e18})", std::nullopt},
        {R"({"settings":{}})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const Case& k : cases) {
        service_->knob(R"({"method":"GET","path":"/api/settings","times":1,"status":200,"body":)" +
                       json::write(json::Value(k.body), json::Layout::Compact).value() + "}");
        auto reply = await<RemoteSettings>([&](auto done) { c.getSettings(std::move(done)); });
        ASSERT_EQ(reply.has_value(), k.revision.has_value()) << k.body;
        if (reply) EXPECT_EQ(reply->revision, *k.revision) << k.body;
        if (!reply) EXPECT_TRUE(reply.error().is(AccountError::Case::badResponse)) << k.body;

        service_->knob(R"({"method":"PUT","path":"/api/settings","times":1,"status":200,"body":)" +
                       json::write(json::Value(k.body), json::Layout::Compact).value() + "}");
        auto put = await<PutResult>([&](auto done) { c.putSettings(0, SyncDocument{}, std::move(done)); });
        ASSERT_EQ(put.has_value(), k.revision.has_value()) << k.body;
        if (put) EXPECT_EQ(put->asSaved()->revision, *k.revision) << k.body;
    }
}

TEST_F(AccountClientTest, SettingsRoundTripWithConflictsOnlyForTheUpload) {
    AccountClient c = client(signIn("settings@example.com").token);
    auto empty = await<RemoteSettings>([&](auto done) { c.getSettings(std::move(done)); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->revision, 0);
    EXPECT_FALSE(empty->settings);

    SyncDocument document{JSONValue::Object{{"schemaVersion", 2.0}, {"buttons", JSONValue::Object{}}}};
    auto saved = await<PutResult>([&](auto done) { c.putSettings(0, document, std::move(done)); });
    ASSERT_TRUE(saved && saved->asSaved());
    EXPECT_EQ(saved->asSaved()->revision, 1);

    auto stale = await<PutResult>([&](auto done) { c.putSettings(0, SyncDocument{}, std::move(done)); });
    ASSERT_TRUE(stale && stale->asConflict());
    EXPECT_EQ(stale->asConflict()->current.revision, 1);
    EXPECT_EQ(stale->asConflict()->current.settings, document);

    auto current = await<RemoteSettings>([&](auto done) { c.getSettings(std::move(done)); });
    ASSERT_TRUE(current);
    EXPECT_EQ(current->settings, document);
    EXPECT_TRUE(current->updatedAt && current->updatedAt->string());

    // A 409 of anything but the upload is an error like any other.
    service_->knob(R"({"method":"GET","path":"/api/settings","times":1,"status":409,"json":{"revision":1}})");
    auto refused = await<RemoteSettings>([&](auto done) { c.getSettings(std::move(done)); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().accountError(), AccountError::api(409));
    // A 409 whose body is not a settings reply is a bad reply.
    service_->knob(R"({"method":"PUT","path":"/api/settings","times":1,"status":409,"body":"busy"})");
    auto unreadable = await<PutResult>([&](auto done) { c.putSettings(1, document, std::move(done)); });
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is(AccountError::Case::badResponse));
}

// No settings document the service could have stored is larger than what it
// takes in one upload: a reply that is, the download's or a conflict's, is
// refused before it is parsed, in words of its own, not as a service that
// cannot be reached. One within the limit is read, its extra member ignored.
TEST_F(AccountClientTest, ASettingsReplyLargerThanOneUploadIsRefusedUnread) {
    AccountClient c = client(signIn("large@example.com").token);
    const std::string reply = R"("json":{"revision":4,"settings":{"schemaVersion":2}})";
    for (const auto& [padBytes, refused] : {std::pair{512 * 1024, false}, std::pair{(1 << 20) + 1, true},
                                            std::pair{6'600'000, true}}) {
        SCOPED_TRACE(padBytes);
        const std::string pad = ",\"padBytes\":" + std::to_string(padBytes) + "}";
        service_->knob(R"({"method":"GET","path":"/api/settings","times":1,"status":200,)" + reply + pad);
        auto got = await<RemoteSettings>([&](auto done) { c.getSettings(std::move(done)); });
        ASSERT_EQ(got.has_value(), !refused);
        if (got) EXPECT_EQ(got->revision, 4);
        if (!got) EXPECT_EQ(got.error().code(), "reply_too_large");

        service_->knob(R"({"method":"PUT","path":"/api/settings","times":1,"status":409,)" + reply + pad);
        auto put = await<PutResult>([&](auto done) { c.putSettings(0, SyncDocument{}, std::move(done)); });
        ASSERT_EQ(put.has_value(), !refused);
        if (put) EXPECT_EQ(put->asConflict()->current.revision, 4);
        if (!put) EXPECT_EQ(put.error().code(), "reply_too_large");
    }
}

TEST_F(AccountClientTest, StatisticsOfEveryComputerSkippingUnusableOnes) {
    AccountClient c = client(signIn("stats@example.com").token);
    JSONValue stats(JSONValue::Object{{"gestures", JSONValue::Object{{"2025-01-01", JSONValue::Object{{"back.up", 3.0}}}}}});
    ASSERT_TRUE(await<void>([&](auto done) { c.putStats(stats, "0a1b-2c", "Desk", std::move(done)); }));
    auto computers = await<std::vector<RemoteComputer>>([&](auto done) { c.getStats(std::move(done)); });
    ASSERT_TRUE(computers);
    ASSERT_EQ(computers->size(), 1u);
    EXPECT_EQ((*computers)[0].id, "0a1b-2c");
    EXPECT_EQ((*computers)[0].platform, "mac");
    EXPECT_EQ((*computers)[0].name, "Desk");
    EXPECT_EQ((*computers)[0].stats, stats);

    service_->knob(R"({"method":"GET","path":"/api/stats","times":1,"status":200,"json":{"computers":[
        {"id":"a","platform":"mac","name":"n","updatedAt":"t","stats":{}},
        {"id":"b","platform":"mac","name":"n","updatedAt":"t","stats":[]},
        {"id":"c","platform":"win","name":"n","stats":{}}, 7]}})");
    auto filtered = await<std::vector<RemoteComputer>>([&](auto done) { c.getStats(std::move(done)); });
    ASSERT_TRUE(filtered);
    ASSERT_EQ(filtered->size(), 1u);
    EXPECT_EQ((*filtered)[0].id, "a");

    ASSERT_TRUE(await<void>([&](auto done) { c.deleteStats("0a1b-2c", std::move(done)); }));
    auto none = await<std::vector<RemoteComputer>>([&](auto done) { c.getStats(std::move(done)); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(AccountClientTest, SignInRepliesNeedATokenAndAUser) {
    for (const char* body : {R"({"token":"","user":{"id":"u","email":"e"}})", R"({"token":"t","user":{"id":"u"}})",
                             R"({"token":"t"})", "[]"}) {
        service_->knob(std::string(R"({"path":"/api/account/email/verify","times":1,"status":200,"body":)") +
                       json::write(json::Value(body), json::Layout::Compact).value() + "}");
        auto reply = await<SignIn>([&](auto done) { client().emailVerify("x@y.z", "1", std::move(done)); });
        ASSERT_FALSE(reply) << body;
        EXPECT_TRUE(reply.error().is(AccountError::Case::badResponse)) << body;
    }
    // The service's own refusal of a wrong code.
    auto wrong = await<SignIn>([&](auto done) { client().emailVerify("nobody@example.com", "000000", std::move(done)); });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), "invalid_code");
}

TEST_F(AccountClientTest, AccountActionsAndTheEndOfASession) {
    SignIn session = signIn("actions@example.com");
    AccountClient c = client(session.token);
    auto ticket = await<std::string>([&](auto done) { c.linkTicket(std::move(done)); });
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(ticket->empty());
    ASSERT_TRUE(await<void>([&](auto done) { c.unlinkGoogle(std::move(done)); }));

    std::promise<void> loggedOut;
    c.logout([&] { loggedOut.set_value(); });
    ASSERT_EQ(loggedOut.get_future().wait_for(30s), std::future_status::ready);
    auto after = await<AccountUser>([&](auto done) { c.me(std::move(done)); });
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(AccountError::Case::expired));

    AccountClient second = client(signIn("actions@example.com").token);
    ASSERT_TRUE(await<void>([&](auto done) { second.deleteAccount(std::move(done)); }));
    EXPECT_TRUE(await<AccountUser>([&](auto done) { second.me(std::move(done)); }).error().is(AccountError::Case::expired));
}

TEST_F(AccountClientTest, NoReplyIsOfflineAndLogoutStillReturns) {
    int closedPort;
    {
        AccountServiceProcess gone;
        closedPort = gone.port();
    }
    AccountClient unreachable(*URL::parse("http://127.0.0.1:" + std::to_string(closedPort)), "t", transport_);
    auto reply = await<AccountUser>([&](auto done) { unreachable.me(std::move(done)); });
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is(AccountError::Case::offline));
    std::promise<void> returned;
    unreachable.logout([&] { returned.set_value(); });
    EXPECT_EQ(returned.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(AccountClientTest, ABodyThatCannotBeWrittenIsNotSent) {
    SyncDocument broken{JSONValue::Object{{"x", JSONValue(std::nan(""))}}};
    auto reply = await<PutResult>([&](auto done) { client("t").putSettings(0, broken, std::move(done)); });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().accountError(), nullptr);
    EXPECT_EQ(reply.error().code(), "error");
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace kestrilo
