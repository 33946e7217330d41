// The account service on a main loop of its own, against the local account
// service, with curl as the browser the sign-in opens.
#include "app/account/AccountService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "app/net/CurlTransport.h"
#include "core/json/Parser.h"
#include "platform/runtime/ManualClock.h"
#include "tests/app/account/PageResults.h"
#include "tests/support/AccountReplies.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/LoopThread.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using testing::AccountServiceProcess;
using testing::parsed;

// One run of the program's account service: its main loop, its data folder,
// what it reported.
class Desk {
public:
    // With curl, an address is fetched as soon as it is opened and the sign-in finishes by itself.
    // With ignore it is merely noted, and the test decides when to call browse().
    enum class Browser { curl, ignore };

    // Keeps a reference to the server, which must outlive the desk. A second desk on the same data
    // folder acts as a restart of the program.
    Desk(const AccountServiceProcess& server, const std::filesystem::path& data, Browser browser = Browser::curl)
        : server_(server), data_(data) {
        service_ = main_.call([&] {
            AccountService::Environment env;
            env.mainLoop = main_.loop();
            env.clock = clock_;
            env.transport = std::make_shared<CurlTransport>();
            env.dataDirectory = data_;
            env.sandboxed = true;
            // Runs when the service wants a page opened. browse() only starts a thread, so the
            // service is free to go on and receive what curl brings back to it.
            env.openURL = [this, browser](const std::string& address) {
                {
                    std::lock_guard lock(mutex_);
                    opened_.push_back(address);
                    changed_.notify_all();
                }
                if (browser == Browser::curl) browse(address);
                return platform::Subscription();
            };
            auto service = AccountService::create(std::move(env));
            service->onResult = [this](const AccountResult& r) { results_.push(r); };
            service->onChange = [this](const AccountService::State& s) {
                std::lock_guard lock(mutex_);
                states_.push_back(s);
            };
            return service;
        });
    }
    // The order matters. Once the service is gone and the loop has ended, openURL can add no
    // further thread, so browsers_ does not change while it is walked. Each curl run has a 20 s
    // limit, which bounds these joins.
    ~Desk() {
        main_.call([&] {
            service_.reset();
            return 0;
        });
        main_.join();
        for (auto& t : browsers_) t.join();
    }

    // Posts the message to the loop, with copies captured so that the work does not depend on this
    // call's locals. Tests wait for the outcome through result().
    void handle(const std::string& type, const std::string& body = "{}") {
        auto message = parsed(body);
        message.asObject()->set("type", type);
        main_.loop()->perform([this, type, message] { service_->handle(type, message); });
    }

    // The next result the page would get.
    AccountResult result() { return results_.next(); }
    std::size_t pendingResults() {
        main_.sync();
        return results_.size();
    }

    AccountService::State state() {
        return main_.call([&] { return service_->state(); });
    }
    std::vector<AccountService::State> states() {
        main_.sync();
        std::lock_guard lock(mutex_);
        return states_;
    }

    // Signs in by e-mail code, as the page does.
    void signInByEmail(const std::string& email) {
        // The code can be looked up only after emailStart has succeeded. Both results are taken
        // here, which leaves the queue empty for the caller.
        handle("emailStart", R"({"email":")" + email + R"("})");
        ASSERT_EQ(result(), AccountResult::success("emailStart"));
        handle("emailVerify", R"({"email":")" + email + R"(","code":")" + server_.lastEmailCode(email) + R"("})");
        ASSERT_EQ(result(), AccountResult::success("emailVerify"));
    }
    std::vector<std::string> opened() {
        main_.sync();
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // The first `count` addresses the browser was asked to open.
    std::vector<std::string> waitOpened(std::size_t count) {
        // Waits in real time, since the manual clock has no part in this. After a timeout it still
        // returns what there is, so callers check the size before they index.
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return opened_.size() >= count; }));
        return opened_;
    }
    void browse(const std::string& address) {
        // The address is copied because the thread outlives this call. The -L option makes curl
        // follow the redirects through which a browser would complete the sign-in.
        browsers_.emplace_back([address] {
            testing::runChild("/usr/bin/curl", {"-s", "-L", "-o", "/dev/null", "--max-time", "20", address}, {});
        });
    }

    // Written out here and not taken from SessionFile::sandboxName. The two have to name the same
    // file, or the checks that it is gone would prove nothing.
    std::filesystem::path sessionFile() const { return data_ / "session.sandbox.json"; }

private:
    const AccountServiceProcess& server_;
    std::filesystem::path data_;
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    testing::LoopThread main_{"main", clock_};
    std::shared_ptr<AccountService> service_;
    // Guards opened_ and states_, which the service's callbacks fill and the test thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    testing::PageResults results_;
    std::vector<AccountService::State> states_;
    std::vector<std::string> opened_;
    std::vector<std::thread> browsers_;
};

class AccountServiceTest : public ::testing::Test {
protected:
    AccountServiceProcess server_;
    testing::TemporaryFolder root_;
    std::filesystem::path data_ = root_ / "data";
    testing::ScopedEnvironment dataVariable_{"KESTRILO_DATA", data_.string()};
    // The address is read when a Desk is created, so a test can point one desk elsewhere by
    // setting the variable again in an inner scope.
    testing::ScopedEnvironment base_{"KESTRILO_ACCOUNT_URL", server_.url()};
};

TEST_F(AccountServiceTest, SignsInByEmailAndARestartRestoresTheSessionOnlyForItsOwnBase) {
    {
        // The inner scope ends this run before the session file is read, so what is checked is
        // what a finished program leaves behind.
        Desk desk(server_, data_);
        EXPECT_FALSE(desk.state().signedIn);
        EXPECT_EQ(desk.state().server, server_.url());
        desk.signInByEmail("ann@example.com");
        auto state = desk.state();
        EXPECT_TRUE(state.signedIn);
        EXPECT_EQ(state.email, "ann@example.com");
        EXPECT_TRUE(state.emailVerified);
        EXPECT_FALSE(state.error);
    }
    auto stored = SessionFile(data_, SessionFile::sandboxName).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->baseUrl, server_.url());
    auto lines = testing::diagMessages(data_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "account: signed in as ann@example.com"), lines.end());
    // The token is a credential, so it may not turn up in any line of the diagnostic log.
    for (const auto& line : lines) EXPECT_EQ(line.find(stored->token), std::string::npos) << line;

    {
        Desk restarted(server_, data_);
        EXPECT_TRUE(restarted.state().signedIn);
        EXPECT_EQ(restarted.state().email, "ann@example.com");
    }
    {
        // Declared before the desk so that it is in force when the desk is created and is undone
        // after the desk is gone. No service has to answer there: the stored session is passed
        // over because its baseUrl differs.
        testing::ScopedEnvironment elsewhere("KESTRILO_ACCOUNT_URL", "http://127.0.0.1:1");
        Desk other(server_, data_);
        EXPECT_FALSE(other.state().signedIn);
        EXPECT_EQ(other.state().server, "http://127.0.0.1:1");
        // Signing out here holds no session, so the stored one survives.
        other.handle("signOut");
        EXPECT_EQ(other.result(), AccountResult::success("signOut"));
    }
    EXPECT_TRUE(SessionFile(data_, SessionFile::sandboxName).exists());
    Desk back(server_, data_);
    EXPECT_TRUE(back.state().signedIn);
}

TEST_F(AccountServiceTest, AnswersThePagesRequestsAndWhatTheyNeed) {
    Desk desk(server_, data_);
    struct Case {
        std::string type;
        std::string body;
        AccountResult expected;
    };
    // The order of the checks shows in these cases. A rename with a number as its name is
    // "invalid_request" even while signed out, so the message is judged before the session; the
    // well-formed rename gets as far as "not_signed_in".
    const Case signedOut[] = {
        {"rename", R"({"name":"x"})", {"rename", false, "not_signed_in", std::nullopt}},
        {"unlinkGoogle", "{}", {"unlinkGoogle", false, "not_signed_in", std::nullopt}},
        {"deleteAccount", "{}", {"deleteAccount", false, "not_signed_in", std::nullopt}},
        {"linkGoogle", "{}", {"linkGoogle", false, "not_signed_in", std::nullopt}},
        {"syncNow", "{}", {"syncNow", false, "not_signed_in", std::nullopt}},
        {"rename", R"({"name":7})", {"rename", false, "invalid_request", std::nullopt}},
        {"emailVerify", R"({"email":"a@b.c"})", {"emailVerify", false, "invalid_request", std::nullopt}},
        {"emailVerify", R"({"email":"nobody@example.com","code":"000000"})",
         {"emailVerify", false, "invalid_code", std::nullopt}},
    };
    for (const Case& c : signedOut) {
        desk.handle(c.type, c.body);
        EXPECT_EQ(desk.result(), c.expected) << c.type << " " << c.body;
    }
    EXPECT_TRUE(desk.opened().empty());  // linking while signed out opens nothing

    // The refusal applies once, so the sign-in further down can send the same request normally.
    // The Retry-After of 30 comes back as the last field of the result.
    server_.knob(R"({"path":"/api/account/email/start","status":429,"headers":{"Retry-After":"30"},"times":1})");
    desk.handle("emailStart", R"({"email":"bob@example.com"})");
    EXPECT_EQ(desk.result(), (AccountResult{"emailStart", false, "http_429", 30}));

    desk.signInByEmail("bob@example.com");
    desk.handle("rename", R"({"name":"  Bob  "})");
    EXPECT_EQ(desk.result(), AccountResult::success("rename"));
    // The spaces around the name are kept, both in the state and in the stored session.
    EXPECT_EQ(desk.state().name, "  Bob  ");
    EXPECT_EQ(SessionFile(data_, SessionFile::sandboxName).load()->user.name, "  Bob  ");

    // A user of another id in the answer changes nothing here.
    server_.knob(R"({"method":"PATCH","path":"/api/account/me","status":200,"times":1,
                     "json":{"user":{"id":"someone-else","email":"x@y.z","name":"X"}}})");
    desk.handle("rename", R"({"name":"X"})");
    EXPECT_EQ(desk.result(), AccountResult::success("rename"));
    EXPECT_EQ(desk.state().name, "  Bob  ");

    // This account signed in by e-mail and has no Google link, yet unlinking counts as a success.
    desk.handle("unlinkGoogle");
    EXPECT_EQ(desk.result(), AccountResult::success("unlinkGoogle"));

    desk.handle("deleteAccount");
    EXPECT_EQ(desk.result(), AccountResult::success("deleteAccount"));
    EXPECT_FALSE(desk.state().signedIn);
    // Deleting the account ends the session by request, so no error is shown, unlike a refused
    // token, which leaves "expired".
    EXPECT_FALSE(desk.state().error);
    EXPECT_FALSE(std::filesystem::exists(desk.sessionFile()));
}

// Covers a 401 for the held token. The case where a 401 says nothing about that token is the
// refused code exchange further down.
TEST_F(AccountServiceTest, ARefusedTokenSignsOutButOnlyWhenItIsTheHeldOne) {
    Desk desk(server_, data_);
    desk.signInByEmail("cat@example.com");
    server_.knob(R"({"method":"PATCH","path":"/api/account/me","status":401,"times":1})");
    desk.handle("rename", R"({"name":"C"})");
    EXPECT_EQ(desk.result(), (AccountResult{"rename", false, "expired", std::nullopt}));
    auto state = desk.state();
    EXPECT_FALSE(state.signedIn);
    EXPECT_EQ(state.error, "expired");
    EXPECT_FALSE(std::filesystem::exists(desk.sessionFile()));
}

TEST_F(AccountServiceTest, GoogleSignInThroughTheBrowser) {
    Desk desk(server_, data_);
    // The outcome of the consent has to be set before the sign-in begins, because curl goes
    // through the pages without stopping.
    ASSERT_EQ(server_.control("POST", "/_control/google", R"({"email":"dan@example.com"})").status, 204);
    desk.handle("signInGoogle");
    EXPECT_EQ(desk.result(), AccountResult::success("signInGoogle"));
    EXPECT_EQ(desk.state().email, "dan@example.com");
    ASSERT_EQ(desk.opened().size(), 1u);
    auto start = URL::parse(desk.opened()[0]);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->path(), "/api/account/google/start");
    EXPECT_EQ(start->queryItems().size(), 3u);

    // Linking from the signed-in account, then a denied consent.
    desk.handle("linkGoogle");
    EXPECT_EQ(desk.result(), AccountResult::success("linkGoogle"));
    EXPECT_EQ(desk.state().google, AccountUser::GoogleLink{"dan@example.com"});
    // One query item more than the plain sign-in, which had three.
    EXPECT_EQ(URL::parse(desk.opened()[1])->queryItems().size(), 4u);

    ASSERT_EQ(server_.control("POST", "/_control/google", R"({"outcome":"denied"})").status, 204);
    desk.handle("signIn");
    EXPECT_EQ(desk.result(), (AccountResult{"signIn", false, "signin_failed", std::nullopt}));
    EXPECT_EQ(desk.state().error, "signin_failed");
    // The denied attempt shows its error but does not end the session that was already held.
    EXPECT_TRUE(desk.state().signedIn);
}

TEST_F(AccountServiceTest, ARefusedCodeExchangeLeavesTheHeldSessionAlone) {
    Desk desk(server_, data_);
    desk.signInByEmail("eve@example.com");
    // The 401 here refuses the code and not the held token. Treating it like the 401 of a rename
    // would sign the user out and delete the session file.
    server_.knob(R"({"path":"/api/account/google/exchange","status":401,"times":1})");
    desk.handle("signInGoogle");
    EXPECT_EQ(desk.result(), (AccountResult{"signInGoogle", false, "signin_failed", std::nullopt}));
    EXPECT_TRUE(desk.state().signedIn);
    EXPECT_EQ(desk.state().email, "eve@example.com");
    EXPECT_TRUE(std::filesystem::exists(desk.sessionFile()));
    auto lines = testing::diagMessages(data_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "account: signInGoogle did not finish: signin_failed"), lines.end());
}

TEST_F(AccountServiceTest, ANewerBrowserSignInReplacesTheWaitingOne) {
    // With curl the first sign-in would complete at once; ignoring the address keeps it waiting so
    // that it can be replaced.
    Desk desk(server_, data_, Desk::Browser::ignore);
    desk.handle("signIn");
    // Waiting for the first address makes sure that the first sign-in is under way before the
    // second is requested.
    ASSERT_EQ(desk.waitOpened(1).size(), 1u);
    desk.handle("signInGoogle");
    auto opened = desk.waitOpened(2);
    ASSERT_EQ(opened.size(), 2u);
    desk.browse(opened[0]);  // the first listener is gone: nothing to reach
    desk.browse(opened[1]);
    EXPECT_EQ(desk.result(), AccountResult::success("signInGoogle"));
    // The replaced sign-in reports nothing of its own; the single result belongs to the newer one.
    EXPECT_EQ(desk.pendingResults(), 0u);
}

}  // namespace
}  // namespace kestrilo
