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
#include "core/stats/Stats.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

class StatsStore;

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

    // The settings sync of one session, as the schedule drives it. Both
    // operations answer whether the live settings changed, on any thread.
    class SettingsSyncing {
    public:
        virtual ~SettingsSyncing() = default;
        virtual void pull(AccountCallback<bool> done) = 0;
        virtual void push(AccountCallback<bool> done) = 0;
        // The session ended or was replaced: an operation still running
        // writes no sync base and changes no settings from now on.
        virtual void forget() = 0;
    };
    // The statistics sync of one session. Times are ms since 1970 UTC.
    class StatsSyncing {
    public:
        virtual ~StatsSyncing() = default;
        [[nodiscard]] virtual bool needsPush(const Stats& snapshot, std::int64_t now) = 0;
        virtual void push(Stats snapshot, std::int64_t now, AccountCallback<void> done) = 0;
        // `now` on the clock that only goes forward.
        [[nodiscard]] virtual bool pullsOnOpen(platform::Instant now) = 0;
        // Answers whether the list of computers changed.
        virtual void pull(platform::Instant now, AccountCallback<bool> done) = 0;
        // The page's list of computers.
        [[nodiscard]] virtual json::Value computers(const Stats& local, std::int64_t now) = 0;
        // Removes this computer's statistics from the server, waiting at
        // most `wait` for the write gate; `done` runs either way.
        virtual void remove(std::chrono::seconds wait, std::move_only_function<void()> done) = 0;
        // No further writes; the cache is emptied.
        virtual void forget() = 0;
    };
    // How the syncers of a session are made, from its client. Either may be
    // absent, and then that kind of sync does not run.
    struct Syncers {
        std::function<std::unique_ptr<SettingsSyncing>(const AccountClient&)> settings;
        std::function<std::unique_ptr<StatsSyncing>(const AccountClient&)> stats;
    };

    enum class Operation { pull, push };

    static constexpr auto pullInterval = std::chrono::seconds(600);
    static constexpr auto statsPushInterval = std::chrono::seconds(600);
    static constexpr auto statsPullInterval = std::chrono::seconds(1800);
    static constexpr auto pushDelay = std::chrono::seconds(2);
    static constexpr auto quitTimeout = std::chrono::seconds(2);

    // What the service runs on.
    struct Environment {
        std::shared_ptr<platform::RunLoop> mainLoop;
        std::shared_ptr<platform::Clock> clock = platform::systemClock();
        std::shared_ptr<HTTPTransport> transport;
        std::filesystem::path dataDirectory;
        bool sandboxed = false;
        // Opens the sign-in's start address in the user's browser. The
        // handle it answers is ended once that attempt has ended, whatever
        // its outcome, and with the service: that takes away whatever led
        // the browser there.
        std::function<platform::Subscription(const std::string& address)> openURL;
        Syncers syncers;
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
    // A settings pull changed the live settings.
    std::function<void()> onSettingsChanged;
    // A statistics pull changed the list of computers.
    std::function<void()> onStatsChanged;
    // The local statistics, set by the owner before start().
    std::shared_ptr<StatsStore> stats;

    // Once, after the callbacks and `stats` are set: a pull now, then the
    // timers of the settings pull and the statistics push and pull.
    void start();
    // The settings window was created.
    void settingsOpened();
    // The live settings changed here; pushes 2 s after the last call.
    void schedulePush();
    // The page asked for statistics; pulls when due.
    void statsOpened();
    // At quit: pushes this computer's statistics when due, blocking the
    // calling (main) thread at most 2 s. Needs no loop to run meanwhile.
    void pushStatsOnQuit();
    // The page's list of computers, or nothing while signed out.
    [[nodiscard]] std::optional<json::Value> computers(const Stats& local, std::int64_t now) const;

    [[nodiscard]] const State& state() const { return state_; }
    [[nodiscard]] const URL& base() const { return base_; }

    // One page message of a type in actions(), with its whole body.
    void handle(const std::string& type, const json::Value& body);

private:
    explicit AccountService(Environment environment);
    void restore();

    void use(AccountSession session);
    // A sign-in with Google, or linking Google to the signed-in account.
    enum class GoogleUse { signIn, link };
    void google(const std::string& action, GoogleUse use);
    void googleFinished(const std::string& action, const std::shared_ptr<LoopbackListener>& attempt,
                        AccountReply<SignIn> outcome, const std::optional<std::string>& tokenUsed);
    void signOut();
    void perform(const AccountRequest& request);
    void completed(const AccountRequest& request, AccountReply<AccountOutcome> result,
                   const std::optional<std::string>& tokenUsed);
    void start(const SignIn& signIn);
    void forget(std::optional<std::string> error);

    void run(Operation op);
    void finished(std::uint64_t generation, Operation op, AccountReply<bool> answer);
    void pushStats();
    void pullStats();
    void statsFinished(std::uint64_t generation, Operation op, AccountReply<bool> outcome);
    void retireSyncers();
    [[nodiscard]] std::int64_t nowMilliseconds() const;

    void answer(const AccountResult& result);
    void reportChange(const State& before);
    void publish();
    // Runs work on the main loop, while the service lives there; callable
    // from any thread.
    struct MainHop {
        std::weak_ptr<AccountService> service;
        std::shared_ptr<platform::RunLoop> loop;
        void operator()(std::move_only_function<void(AccountService&)> work) const;
    };
    [[nodiscard]] MainHop mainHop();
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
    // What led the browser to the start address of the attempt waiting (by listener).
    struct OpenedStart {
        const LoopbackListener* attempt = nullptr;
        platform::Subscription page;
    };
    OpenedStart openedStart_;

    // The syncers of the held session and the session they belong to: an
    // answer that comes back under another generation is of a session that
    // is gone.
    std::shared_ptr<SettingsSyncing> syncer_;
    std::shared_ptr<StatsSyncing> statsSyncer_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    bool pendingPull_ = false;
    bool pendingPush_ = false;
    bool syncNowWaiting_ = false;
    bool statsPushing_ = false;
    bool statsPulling_ = false;
    std::shared_ptr<platform::Timer> pushWork_;
    std::shared_ptr<platform::Timer> pullTimer_;
    std::shared_ptr<platform::Timer> statsPushTimer_;
    std::shared_ptr<platform::Timer> statsPullTimer_;
};

}  // namespace kestrilo
