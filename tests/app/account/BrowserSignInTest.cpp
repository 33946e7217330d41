// Google sign-in end to end: the listener, the start address opened by curl
// as the browser, the local account service's simulated consent sending it
// back, and the code exchanged with the PKCE verifier.
#include <gtest/gtest.h>

#include <future>

#include "app/account/LoopbackListener.h"
#include "app/net/CurlTransport.h"
#include "core/account/AccountClient.h"
#include "core/account/AccountEndpoints.h"
#include "core/account/Pkce.h"
#include "core/json/Parser.h"
#include "tests/support/AccountReplies.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<std::string, SignInError>;
using testing::await;

// Both ends of one sign-in, so that a test can check what the app was told and what the user was
// shown. The two are reported separately, also when no code comes back.
struct BrowserRun {
    Outcome outcome;
    std::string page;  // what the browser ended on
};

// One wait of the listener, with curl following the start address to its end.
BrowserRun runBrowser(const URL& base, const std::string& challenge, const std::optional<std::string>& link) {
    LoopbackListener listener;
    // The listener answers through callbacks; these promises turn its two answers, first the port
    // and then the outcome, into values this function can wait for in order.
    std::promise<std::uint16_t> ready;
    std::promise<Outcome> done;
    listener.waitForCode(
        300s, [&](std::uint16_t port) { ready.set_value(port); }, [&](Outcome o) { done.set_value(std::move(o)); });
    // Blocks until the listener reports its port. The start address carries that port, so it
    // cannot be built, nor the browser sent off, any earlier.
    std::uint16_t port = ready.get_future().get();
    URL start = AccountEndpoints::startURL(base, challenge, port, link);
    // `-L` makes curl follow the redirects as a browser would, from the start address through the
    // consent to the listener's port. The call returns with the last page's text, and `--max-time`
    // ends a chain that hangs after 20 seconds.
    std::string page = testing::runChild("/usr/bin/curl", {"-s", "-L", "--max-time", "20", start.text()}, {}).output;
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return BrowserRun{future.get(), page};
}

class BrowserSignInTest : public ::testing::Test {
protected:
    // A new client for each call, signed out unless a token is given; all of them share the one
    // transport.
    AccountClient client(std::optional<std::string> token = std::nullopt) {
        return AccountClient(base_, std::move(token), transport_);
    }
    testing::AccountServiceProcess service_;
    // Read from the running service, so `service_` has to stay declared above it: members are
    // initialized in the order of declaration.
    URL base_ = *URL::parse(service_.url());
    std::shared_ptr<HTTPTransport> transport_ = std::make_shared<CurlTransport>();
};

TEST_F(BrowserSignInTest, TheCodeComesBackToTheListenerAndOnlyTheVerifierRedeemsItOnce) {
    ASSERT_EQ(service_.control("POST", "/_control/google", R"({"email":"g.user@example.com","outcome":"ok"})").status, 204);
    std::string verifier = Pkce::makeVerifier().value();
    BrowserRun run = runBrowser(base_, Pkce::challenge(verifier), std::nullopt);
    ASSERT_TRUE(run.outcome) << run.page;
    EXPECT_NE(run.page.find("You're signed in"), std::string::npos);

    // Another verifier does not redeem the code, and the code is spent.
    auto wrong = await<SignIn>([&](auto d) { client().exchange(*run.outcome, Pkce::makeVerifier().value(), std::move(d)); });
    // This failed attempt matters for the next one: it is what uses up the code, so the right
    // verifier is refused after it too.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), "invalid_grant");
    auto spent = await<SignIn>([&](auto d) { client().exchange(*run.outcome, verifier, std::move(d)); });
    ASSERT_FALSE(spent);

    // The first code is gone, so the successful exchange needs a whole new run with its own
    // verifier and challenge. The consent set at the start of the test still applies, hence the
    // same address below.
    std::string second = Pkce::makeVerifier().value();
    BrowserRun again = runBrowser(base_, Pkce::challenge(second), std::nullopt);
    ASSERT_TRUE(again.outcome);
    auto signIn = await<SignIn>([&](auto d) { client().exchange(*again.outcome, second, std::move(d)); });
    ASSERT_TRUE(signIn);
    EXPECT_EQ(signIn->user.email, "g.user@example.com");
    ASSERT_TRUE(signIn->user.google);
    EXPECT_EQ(signIn->user.google->email, "g.user@example.com");
}

TEST_F(BrowserSignInTest, ADeniedConsentAndAGoogleAccountLinkedElsewhere) {
    ASSERT_EQ(service_.control("POST", "/_control/google", R"({"outcome":"denied"})").status, 204);
    // The verifier is not kept, since a denied consent yields no code to exchange.
    BrowserRun denied = runBrowser(base_, Pkce::challenge(Pkce::makeVerifier().value()), std::nullopt);
    EXPECT_EQ(denied.outcome, Outcome(std::unexpected(SignInError::failed("denied"))));
    EXPECT_NE(denied.page.find("Sign-in cancelled"), std::string::npos);

    // The Google account signs in once (and so belongs to that account)...
    ASSERT_EQ(service_.control("POST", "/_control/google", R"({"email":"shared@example.com","outcome":"ok"})").status, 204);
    std::string verifier = Pkce::makeVerifier().value();
    BrowserRun first = runBrowser(base_, Pkce::challenge(verifier), std::nullopt);
    ASSERT_TRUE(first.outcome);
    ASSERT_TRUE(await<SignIn>([&](auto d) { client().exchange(*first.outcome, verifier, std::move(d)); }));

    // ...so another account cannot link it.
    ASSERT_TRUE(await<void>([&](auto d) { client().emailStart("other@example.com", std::move(d)); }));
    std::string code = service_.lastEmailCode("other@example.com");
    auto other = await<SignIn>([&](auto d) { client().emailVerify("other@example.com", code, std::move(d)); });
    ASSERT_TRUE(other);
    // The ticket is asked for with the e-mail account's token, and so ties the browser run below
    // to that account, as the browser itself carries no token.
    auto ticket = await<std::string>([&](auto d) { client(other->token).linkTicket(std::move(d)); });
    ASSERT_TRUE(ticket);
    BrowserRun linking = runBrowser(base_, Pkce::challenge(Pkce::makeVerifier().value()), *ticket);
    EXPECT_EQ(linking.outcome, Outcome(std::unexpected(SignInError::failed("in_use"))));
    EXPECT_NE(linking.page.find("Google account already in use"), std::string::npos);
}

}  // namespace
}  // namespace kestrilo
