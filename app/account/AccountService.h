#pragma once
// The account component of the application: it owns the stored sign-in,
// restores it at start, answers the settings page's account requests, runs
// the browser sign-in with Google and the other account actions against the
// account service, keeps the account state the page shows, and reports every
// change and every request's outcome through its callbacks.
//
// Everything here lives on the main loop: create it there, call it there;
// its callbacks run there. Network work runs on the transport's thread and
// the sign-in listener's, and hops back before touching anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/account/LoopbackListener.h"
#include "core/account/AccountClient.h"
#include "core/account/AccountRequest.h"
#include "core/account/AccountResult.h"
#include "core/account/AccountSession.h"
#include "core/account/SessionFile.h"
#include "core/account/SessionKeychain.h"
#include "core/json/Value.h"
#include "core/net/HTTPTransport.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class AccountService : public std::enable_shared_from_this<AccountService> {
public:
    // The account state as the page sees it; every key is always written.
    struct State {
        bool signedIn = false;
        std::optional<std::string> email;
        std::optional<std::string> name;
        bool emailVerified = false;
        std::optional<AccountUser::GoogleLink> google;
        bool syncing = false;
        std::optional<std::int64_t> syncedAt;  // ms since 1970 UTC
        std::optional<std::string> error;
        std::string server;

        [[nodiscard]] json::Value toJSON() const;
        friend bool operator==(const State&, const State&) = default;
    };

    // What the service runs on.
    struct Environment {
        std::shared_ptr<platform::RunLoop> mainLoop;
        std::shared_ptr<platform::Clock> clock = platform::systemClock();
        std::shared_ptr<HTTPTransport> transport;
        std::filesystem::path dataDirectory;
        bool sandboxed = false;
        // Opens an address in the user's default browser.
        std::function<void(const std::string& address)> openURL;
    };

    // Builds the service, moves a legacy sign-in into the session file and
    // restores a session stored for the current base address.
    static std::shared_ptr<AccountService> create(Environment environment);
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // The ten page message types that belong here.
    static const std::set<std::string>& actions();

    std::function<void(const State&)> onChange;
    std::function<void(const AccountResult&)> onResult;

    [[nodiscard]] const State& state() const { return state_; }
    [[nodiscard]] const URL& base() const { return base_; }

    // One page message of a type in actions(), with its whole body.
    void handle(const std::string& type, const json::Value& body);

private:
    explicit AccountService(Environment environment);
    void restore();

    void use(AccountSession session);
    void google(const std::string& action, bool link);
    void googleFinished(const std::string& action, const std::shared_ptr<LoopbackListener>& attempt,
                        AccountReply<SignIn> outcome, const std::optional<std::string>& tokenUsed);
    void signOut();
    void perform(const AccountRequest& request);
    void completed(const AccountRequest& request, AccountReply<AccountOutcome> result,
                   const std::optional<std::string>& tokenUsed);
    void start(const SignIn& signIn);
    void forget(std::optional<std::string> error);

    void answer(const AccountResult& result);
    void reportChange(const State& before);
    void publish();
    // Runs `work` on the main loop while the service lives.
    void onMain(std::move_only_function<void(AccountService&)> work);
    [[nodiscard]] AccountClient client(std::optional<std::string> token) const;
    // Whether a failed request that carried `tokenUsed` speaks for the
    // session held now.
    [[nodiscard]] bool heldToken(const std::optional<std::string>& tokenUsed) const;

    Environment env_;
    URL base_;
    SessionFile file_;
    SessionKeychain keychain_;
    State state_;
    std::optional<AccountSession> session_;
    std::shared_ptr<LoopbackListener> listener_;
};

}  // namespace kestrilo
