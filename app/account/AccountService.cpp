/*
 * Holds at most one account session, the settings and statistics syncers built from its token, and
 * the state shown to the page. Page messages enter at handle() and timers drive the syncs; answers
 * from network threads are posted back through MainHop and end in googleFinished(), completed(),
 * finished() or statsFinished(). A session is taken up in use() and dropped in forget(), which
 * keep session_, state_ and the syncers in step. Work outlives sessions, so an answer is matched
 * by generation, token or listener before it may end the session or clear its flags.
 */
#include "app/account/AccountService.h"

#include <fmt/format.h>

#include "core/account/AccountEndpoints.h"
#include "core/account/Pkce.h"
#include "core/account/SessionMigration.h"
#include "core/json/Fields.h"
#include "core/json/Writer.h"
#include "app/mouse/ClockSemaphore.h"
#include "core/stats/StatsStore.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "core/sync/SyncBase.h"

namespace kestrilo {
namespace {

// Deleted when another user signs in and whenever the session is forgotten, so that one account's
// cached statistics do not carry over to the next.
constexpr std::string_view statsCacheName = "stats-cache.json";
// How long waitForCode() gives the user in the browser; running out of it reaches the page as the
// error "timeout".
constexpr auto signInTimeout = std::chrono::seconds(300);

// Empty when the writer cannot produce the text. The migration then reports a failed save, while
// start() and completed() skip the save and go on with the session in memory.
std::optional<std::string> sessionJSON(const AccountSession& session) {
    auto text = json::write(session.toJSON(), json::Layout::Compact);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// An absent optional is written as a default json::Value instead of being left out.
json::Value AccountService::State::toJSON() const {
    auto text = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
    json::Object out;
    out.append("signedIn", signedIn);
    out.append("email", text(email));
    out.append("name", text(name));
    out.append("emailVerified", emailVerified);
    out.append("google", google ? google->toJSON() : json::Value());
    out.append("syncing", syncing);
    out.append("syncedAt", syncedAt ? json::Value(*syncedAt) : json::Value());
    out.append("error", text(error));
    out.append("server", server);
    return out;
}

// handle() does not check against this set. The first five names have branches of their own there;
// the other five depend on AccountRequest::parse accepting the body, so a new name here is not
// enough to make an action work.
const std::set<std::string>& AccountService::actions() {
    static const std::set<std::string> names{"signIn",  "signInGoogle", "linkGoogle",   "signOut", "syncNow",
                                             "emailStart", "emailVerify", "unlinkGoogle", "rename",  "deleteAccount"};
    return names;
}

// Restores before the caller can set onChange, so a restored session is reported to nobody: the
// owner reads it from state() afterwards. The constructor is private, which is why
// std::make_shared is not used.
std::shared_ptr<AccountService> AccountService::create(Environment environment) {
    std::shared_ptr<AccountService> service(new AccountService(std::move(environment)));
    service->restore();
    return service;
}

// file_ and keychain_ are built from env_, so env_ has to stay declared before them. A sandboxed
// run gets its own file name and keychain service, and so neither reads nor deletes the session of
// an ordinary run.
AccountService::AccountService(Environment environment)
    : env_(std::move(environment)),
      base_(AccountEndpoints::base()),
      file_(env_.dataDirectory, env_.sandboxed ? SessionFile::sandboxName : SessionFile::defaultName),
      keychain_(std::string(SessionKeychain::defaultService) + (env_.sandboxed ? ".sandbox" : ""), "session") {
    state_.server = base_.text();
}

// Dropping listener_ alone would not end a waiting sign-in, because the closures of the attempt
// share the listener; it has to be cancelled. Answers still on their way find the weak pointer in
// MainHop empty and are dropped.
AccountService::~AccountService() {
    if (listener_) listener_->cancel();
    for (const auto& timer : {pushWork_, pullTimer_, statsPushTimer_, statsPullTimer_})
        if (timer) timer->invalidate();
}

// The keychain is consulted only while there is no session file, so once a session has been saved
// to the file, later starts leave the migration out.
void AccountService::restore() {
    if (!file_.exists()) {
        auto outcome = SessionMigration::run([this] { return keychain_.loadDataWithoutPrompt(); },
                                             [this](const AccountSession& session) {
                                                 // Answers false both when the session cannot be
                                                 // written as JSON and when the file cannot be saved,
                                                 // so the migration learns of either failure.
                                                 auto text = sessionJSON(session);
                                                 return text && file_.saveData(*text);
                                             },
                                             [this] { return keychain_.deleteWithoutPrompt(); });
        if (outcome == SessionMigration::Outcome::migrated)
            Diag::log([] { return "account: keychain session moved to file"; });
        else if (outcome == SessionMigration::Outcome::notReadable)
            Diag::log([] { return "account: keychain session not readable without a prompt, signed out"; });
    }
    // A session made for another base address stays in the file, for the
    // day that address is used again.
    if (auto stored = file_.load(); stored && stored->baseUrl == base_.text()) use(std::move(*stored));
}

void AccountService::MainHop::operator()(std::move_only_function<void(AccountService&)> work) const {
    // The service is looked up on the main loop, never here: the last
    // reference must not go on a network thread.
    loop->perform([service = service, work = std::move(work)]() mutable {
        // The local shared pointer keeps the service alive until work returns, even if a callback
        // run by it releases the owner's reference.
        if (auto self = service.lock()) work(*self);
    });
}

// Holds the service weakly, so a slow request does not prolong its life. Make the hop on the main
// loop and pass it by value into the network callbacks.
AccountService::MainHop AccountService::mainHop() { return MainHop{weak_from_this(), env_.mainLoop}; }

// Without a token the client speaks for no session; signing in and the code exchange use it that
// way.
AccountClient AccountService::client(std::optional<std::string> token) const {
    return AccountClient(base_, std::move(token), env_.transport);
}

// Example: a request leaves with token A, the user signs in again and token B is held, then A is
// refused as expired. The tokens differ, the answer is false and the new session stays. A request
// that carried no token gives false as well.
bool AccountService::heldToken(const std::optional<std::string>& tokenUsed) const {
    return tokenUsed && session_ && session_->token == *tokenUsed;
}

// `before` has to be copied ahead of the first change to state_. Comparing whole states lets a
// caller change several fields and send one report, or none if they end up equal.
void AccountService::reportChange(const State& before) {
    if (state_ != before && onChange) onChange(state_);
}

// Sends the state even when it has not changed, unlike reportChange(), so that each answered
// request is followed by a current state.
void AccountService::publish() {
    env_.mainLoop->assertOnLoop();
    if (onChange) onChange(state_);
}

// The result goes out first and the state after it; callers therefore finish their changes to
// state_ before they answer.
void AccountService::answer(const AccountResult& result) {
    if (onResult) onResult(result);
    publish();
}

// Takes up a restored, new or updated session. Saving it is left to the caller.
void AccountService::use(AccountSession session) {
    const State before = state_;
    // With an unchanged token, as after a rename, the syncers are kept and a running sync stays
    // valid. A new token needs new syncers, since their client carries the old one.
    if (!(session_ && session_->token == session.token && syncer_)) {
        retireSyncers();
        AccountClient sessionClient = client(session.token);
        if (env_.syncers.settings) syncer_ = env_.syncers.settings(sessionClient);
        if (env_.syncers.stats) statsSyncer_ = env_.syncers.stats(sessionClient);
        // Answers of the retired generation return early from statsFinished() without clearing
        // these flags; left set, they would block the new session's statistics sync. running_ is
        // left alone, because finished() clears it whatever the generation.
        statsPushing_ = false;
        statsPulling_ = false;
    }
    session_ = std::move(session);
    const AccountUser& user = session_->user;
    state_.signedIn = true;
    state_.email = user.email;
    state_.name = user.name;
    state_.emailVerified = user.emailVerified;
    state_.google = user.google;
    state_.error.reset();
    reportChange(before);
}

void AccountService::handle(const std::string& type, const json::Value& body) {
    env_.mainLoop->assertOnLoop();
    if (type == "signIn" || type == "signInGoogle") return google(type, GoogleUse::signIn);
    if (type == "linkGoogle") return google(type, GoogleUse::link);
    if (type == "signOut") {
        signOut();
        return answer(AccountResult{type, true, std::nullopt, std::nullopt});
    }
    // Not answered here: finished() does that when a pull ends. If a pull is already under way,
    // its end answers the request, and the one queued by run() follows. Repeated requests before
    // then share one answer.
    if (type == "syncNow") {
        if (!syncer_) return answer(AccountResult{type, false, "not_signed_in", std::nullopt});
        syncNowWaiting_ = true;
        return run(Operation::pull);
    }
    // From here on the body decides what is done, not `type`; later results carry the action of
    // the parsed request.
    auto request = AccountRequest::parse(body);
    if (!request) return answer(AccountResult{type, false, "invalid_request", std::nullopt});
    perform(*request);
}

// Runs one browser attempt: a link first fetches a ticket with the session's token, then both uses
// wait for a code and exchange it. The attempt's listener serves as its identity throughout, so a
// newer attempt can be told from an older one.
void AccountService::google(const std::string& action, GoogleUse use) {
    if (use == GoogleUse::link && !session_) return answer(AccountResult{action, false, "not_signed_in", std::nullopt});
    // The earlier attempt ends as "cancelled", which googleFinished() drops without an answer to
    // the page.
    if (listener_) listener_->cancel();
    auto attempt = std::make_shared<LoopbackListener>(env_.clock);
    listener_ = attempt;

    const State before = state_;
    state_.error.reset();
    reportChange(before);

    auto verifier = Pkce::makeVerifier();
    if (!verifier) {
        // No secure random bytes: no sign-in rather than a guessable one.
        return googleFinished(action, attempt, std::unexpected(AccountFailure::other("no random source")), std::nullopt);
    }
    // Only the challenge goes into the browser address. The verifier stays in this process until
    // the exchange, where it proves that the code is redeemed by whoever started the sign-in.
    std::string challenge = Pkce::challenge(*verifier);
    std::optional<std::string> token =
        use == GoogleUse::link ? std::optional<std::string>(session_->token) : std::nullopt;

    // Waits for the browser, then exchanges the code; every step's outcome
    // comes back to the main loop through `finish`.
    auto finish = [hop = mainHop(), action, attempt](AccountReply<SignIn> outcome,
                                                              std::optional<std::string> tokenUsed) {
        hop([action, attempt, outcome = std::move(outcome), tokenUsed](AccountService& s) mutable {
                s.googleFinished(action, attempt, std::move(outcome), tokenUsed);
            });
    };
    // For a link this runs in the ticket's callback, off the main loop, so it works on copies of
    // the base address and the transport and does not touch the service.
    auto wait = [hop = mainHop(), attempt, base = base_, challenge, verifier = *verifier,
                 transport = env_.transport, finish](std::optional<std::string> ticket) {
        attempt->waitForCode(
            signInTimeout,
            [hop, attempt, base, challenge, ticket](std::uint16_t port) {
                // The address can be built only now, because it names the port the listener was
                // given.
                std::string address = AccountEndpoints::startURL(base, challenge, port, ticket).text();
                hop([address, attempt](AccountService& s) {
                        // A newer attempt (or a sign-out) has taken its place: nothing waits there.
                        if (s.listener_ != attempt || !s.env_.openURL) return;
                        s.openedStart_ = {attempt.get(), s.env_.openURL(address)};
                    });
            },
            [base, verifier, transport, finish](std::expected<std::string, SignInError> code) {
                // googleFinished() compares the descriptions "cancelled" and "timeout" as text, so
                // these words have to change in both places together. A "browser: ..." description
                // ends as "signin_failed" there.
                if (!code) {
                    if (code.error().kind == SignInError::Kind::cancelled)
                        return finish(std::unexpected(AccountFailure::other("cancelled")), std::nullopt);
                    if (code.error().kind == SignInError::Kind::timeout)
                        return finish(std::unexpected(AccountFailure::other("timeout")), std::nullopt);
                    return finish(std::unexpected(AccountFailure::other("browser: " + code.error().reason)),
                                  std::nullopt);
                }
                // The exchange carries no token: whatever it answers says
                // nothing about the session this computer holds.
                AccountClient(base, std::nullopt, transport)
                    .exchange(*code, verifier, [finish](AccountReply<SignIn> signIn) { finish(std::move(signIn), std::nullopt); });
            });
    };
    if (use == GoogleUse::signIn) return wait(std::nullopt);
    // A failed ticket is reported together with the token it was asked with, so that an expired
    // session can be recognised and ended.
    client(token).linkTicket([wait, finish, token](AccountReply<std::string> ticket) {
        if (!ticket) return finish(std::unexpected(ticket.error()), token);
        wait(std::move(*ticket));
    });
}

// Ends an attempt on the main loop: a success becomes the session, a cancellation is silent, and
// other failures become one word for the page.
void AccountService::googleFinished(const std::string& action, const std::shared_ptr<LoopbackListener>& attempt,
                                    AccountReply<SignIn> outcome, const std::optional<std::string>& tokenUsed) {
    // Compared first, so that the late end of an older attempt does not take away the page opened
    // for a newer one.
    if (openedStart_.attempt == attempt.get()) openedStart_ = {};
    if (outcome) {
        if (listener_ == attempt) listener_.reset();
        start(*outcome);
        return answer(AccountResult::success(action));
    }
    const AccountFailure& failure = outcome.error();
    const std::string description = failure.description();
    if (description == "cancelled") return;  // superseded or signed out: that attempt says nothing
    // Expiry counts only for the token still held. If a ticket is refused for token A while B is
    // held by now, the word stays "signin_failed" and session B goes on.
    std::string word = "signin_failed";
    if (description == "timeout")
        word = "timeout";
    else if (failure.is(AccountError::Case::offline))
        word = "offline";
    else if (failure.is(AccountError::Case::expired) && heldToken(tokenUsed))
        word = "expired";
    Diag::log([&] { return "account: " + action + " did not finish: " + word; });
    if (listener_ == attempt) listener_.reset();
    // forget() puts the error into the state itself. With the other words a held session is left
    // as it is, for instance after a link that timed out.
    if (word == "expired") {
        forget("expired");
    } else {
        const State before = state_;
        state_.error = word;
        reportChange(before);
    }
    answer(AccountResult{action, false, word, std::nullopt});
}

// The token is copied when the request is sent and travels with the answer, so completed() can
// tell whether a refusal concerns the session held by then. Requests that need no session go out
// without a token even while signed in.
void AccountService::perform(const AccountRequest& request) {
    std::optional<std::string> token;
    if (request.signedIn()) {
        if (!session_) return answer(AccountResult{request.action(), false, "not_signed_in", std::nullopt});
        token = session_->token;
    }
    request.run(client(token), [hop = mainHop(), request, token](AccountReply<AccountOutcome> result) mutable {
        hop([request = std::move(request), result = std::move(result), token](AccountService& s) mutable {
                s.completed(request, std::move(result), token);
            });
    });
}

void AccountService::completed(const AccountRequest& request, AccountReply<AccountOutcome> result,
                               const std::optional<std::string>& tokenUsed) {
    if (!result) {
        // Only a refusal of the token this computer holds ends the session.
        if (request.signedIn() && result.error().is(AccountError::Case::expired) && heldToken(tokenUsed))
            forget("expired");
        return answer(AccountResult::failure(request.action(), result.error()));
    }
    std::visit(
        [&](const auto& outcome) {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, AccountOutcome::SignedIn>) {
                start(outcome.signIn);
            } else if constexpr (std::is_same_v<T, AccountOutcome::User>) {
                // The user may have changed while the request ran; data of another user is then
                // not stored, though the request is still answered as a success.
                if (session_ && session_->user.id == outcome.user.id) {
                    AccountSession updated = *session_;
                    updated.user = outcome.user;
                    // A failed save is ignored: the session goes on with the new data in memory,
                    // and the file keeps what it had for the next start.
                    if (auto text = sessionJSON(updated)) (void)file_.saveData(*text);
                    use(std::move(updated));
                }
            } else if constexpr (std::is_same_v<T, AccountOutcome::Deleted>) {
                Diag::log([] { return "account: deleted"; });
                // No error is passed on, so the page shows a plain signed-out state.
                forget(std::nullopt);
            }
        },
        result->value);
    answer(AccountResult::success(request.action()));
}

// Takes a fresh sign-in into file, memory and schedule.
void AccountService::start(const SignIn& signIn) {
    // Has to be read before use() replaces session_. With no session held it is false, so a first
    // sign-in clears old sync data too.
    const bool sameUser = session_ && session_->user.id == signIn.user.id;
    AccountSession session{base_.text(), signIn.token, signIn.user};
    if (auto text = sessionJSON(session)) (void)file_.saveData(*text);
    // The sync base and cache belong to the previous account and go before use() builds the new
    // syncers, which would otherwise start from them. The same user signing in again keeps both,
    // and no immediate sync is started for them.
    if (!sameUser) {
        SyncBase::deleteFrom(env_.dataDirectory);
        FileSystem::removeIgnoringErrors(env_.dataDirectory / statsCacheName);
    }
    use(std::move(session));
    Diag::log([&] { return "account: signed in as " + signIn.user.email; });
    if (!sameUser) {
        run(Operation::pull);
        pushStats();
    }
}

void AccountService::signOut() {
    env_.mainLoop->assertOnLoop();
    std::optional<AccountClient> setAside;
    // Made before forget(), which clears the token this client needs.
    if (session_) setAside = client(session_->token);
    // This computer's statistics leave the server first, then the session:
    // the removal still needs the token the logout ends.
    std::shared_ptr<StatsSyncing> removing = statsSyncer_;
    // Local sign-out is complete here, whatever the network does later. `removing` keeps the
    // syncer alive past this call, and remove() is then called on a syncer that has already been
    // told to forget, so an implementation must still carry it out.
    forget(std::nullopt);
    if (!setAside) return;
    // Captures the client and not the service, so the logout can still run after the service is
    // gone. Its outcome is ignored.
    auto logout = [client = *setAside] { client.logout([] {}); };
    if (removing)
        removing->remove(std::chrono::seconds(3), std::move(logout));
    else
        logout();
}

// Returns everything to signed out; also called without a session, where it still cancels a
// waiting sign-in and clears an old error. running_ stays set if a sync is under way: a session
// taken up meanwhile queues its pull until finished() hears from the old one.
void AccountService::forget(std::optional<std::string> error) {
    if (listener_) listener_->cancel();
    listener_.reset();
    if (pushWork_) pushWork_->invalidate();
    pushWork_.reset();
    // Read before the reset, as it decides below whether the file is removed.
    const bool held = session_.has_value();
    session_.reset();
    retireSyncers();
    statsPushing_ = false;
    statsPulling_ = false;
    pendingPull_ = false;
    pendingPush_ = false;
    FileSystem::removeIgnoringErrors(env_.dataDirectory / statsCacheName);
    // The file goes only with a session this run held: one stored for
    // another base address is kept for when that address is used again.
    if (held) {
        file_.remove();
        (void)keychain_.deleteWithoutPrompt();
    }
    SyncBase::deleteFrom(env_.dataDirectory);
    // Starting from a default State clears each field that is not set again here, including
    // syncing and syncedAt; only the server address is carried over.
    const State before = state_;
    State signedOut;
    signedOut.server = state_.server;
    signedOut.error = std::move(error);
    state_ = std::move(signedOut);
    reportChange(before);
}

void AccountService::retireSyncers() {
    // An operation of the old session may still be under way; from here on
    // it writes nothing, and its answer finds another generation.
    if (syncer_) syncer_->forget();
    if (statsSyncer_) statsSyncer_->forget();
    syncer_.reset();
    statsSyncer_.reset();
    // Example: a pull started under generation 4 is answered after this made it 5; 4 != 5, so
    // finished() treats it as belonging to a session that is gone.
    ++generation_;
}

// Wall time, for values that are shown or sent. Timers and the due checks for statistics pulls use
// clock().now() instead, which does not go backwards.
std::int64_t AccountService::nowMilliseconds() const { return env_.clock->wallMilliseconds(); }

// ---------------------------------------------------------------------------
// The schedule

void AccountService::start() {
    env_.mainLoop->assertOnLoop();
    auto& loop = *env_.mainLoop;
    const auto weak = weak_from_this();
    // The first firing comes one whole interval from now, hence the separate pull and push at
    // once. Statistics are not pulled at once: that waits for statsOpened() or for 30 minutes. The
    // closure holds the service weakly, since the service owns the timers and a strong pointer
    // would form a cycle.
    auto every = [&](auto interval, void (AccountService::*work)()) {
        return loop.addRepeatingTimer(loop.clock().now() + interval, interval, [weak, work] {
            if (auto self = weak.lock()) ((*self).*work)();
        });
    };
    // While signed out, this and the timers' calls return without doing anything, so a later
    // sign-in needs no timers of its own.
    run(Operation::pull);
    pullTimer_ = every(pullInterval, &AccountService::settingsOpened);
    pushStats();
    statsPushTimer_ = every(statsPushInterval, &AccountService::pushStats);
    statsPullTimer_ = every(statsPullInterval, &AccountService::pullStats);
}

void AccountService::settingsOpened() { run(Operation::pull); }

void AccountService::schedulePush() {
    env_.mainLoop->assertOnLoop();
    if (!syncer_) return;
    // Each call restarts the delay. Calls at 0, 1.5 and 3 s set timers for 2, 3.5 and 5 s; the
    // first two are invalidated in time and one push runs at 5 s.
    if (pushWork_) pushWork_->invalidate();
    auto& loop = *env_.mainLoop;
    pushWork_ = loop.addTimer(loop.clock().now() + pushDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->run(Operation::push);
    });
}

// Lets one settings operation run at a time, across sessions too. Requests made meanwhile are kept
// as one flag per kind, so ten pushes asked for during a pull become one afterwards.
void AccountService::run(Operation op) {
    env_.mainLoop->assertOnLoop();
    if (!syncer_) return;
    if (running_) {
        (op == Operation::pull ? pendingPull_ : pendingPush_) = true;
        return;
    }
    running_ = true;
    const State before = state_;
    state_.syncing = true;
    reportChange(before);
    // The generation is taken at the start of the operation, so the answer shows which session it
    // ran for.
    auto done = [hop = mainHop(), generation = generation_, op](AccountReply<bool> answer) mutable {
        hop([generation, op, answer = std::move(answer)](AccountService& s) mutable {
                s.finished(generation, op, std::move(answer));
            });
    };
    std::shared_ptr<SettingsSyncing> syncer = syncer_;
    if (op == Operation::pull)
        syncer->pull(std::move(done));
    else
        syncer->push(std::move(done));
}

void AccountService::finished(std::uint64_t generation, Operation op, AccountReply<bool> answer) {
    // Cleared before anything else, otherwise startQueued() would only queue again in run().
    running_ = false;
    const State before = state_;
    auto startQueued = [this] {
        if (!syncer_) return;
        // When both kinds wait, the pull runs alone and the queued push is dropped with it.
        if (pendingPull_) {
            pendingPull_ = pendingPush_ = false;
            run(Operation::pull);
        } else if (pendingPush_) {
            pendingPush_ = false;
            run(Operation::push);
        }
    };
    if (!syncer_ || generation != generation_) {
        // The session it ran for is gone. A sync base it agreed on before
        // it heard is that account's: nothing of the session held now has
        // run since (one operation at a time), so the base goes again and
        // the next pull merges without one. What was asked for the session
        // held now runs next, instead of waiting for the next timer.
        SyncBase::deleteFrom(env_.dataDirectory);
        // A session replaced directly by another keeps this flag, as use() does not touch it, so
        // it is cleared here.
        state_.syncing = false;
        reportChange(before);
        return startQueued();
    }
    std::optional<AccountFailure> failure;
    // A failure without an AccountError is treated as a bad response, so the cases below have a
    // kind to test.
    if (!answer) failure = answer.error().accountError() ? answer.error() : AccountFailure(AccountError::badResponse());
    if (failure) {
        if (failure->is(AccountError::Case::expired)) {
            Diag::log([] { return "account: session expired"; });
            // No token check is needed, since the generation has matched. forget() resets syncing
            // as well and leaves no syncer, so startQueued() below does nothing.
            forget("expired");
        } else if (failure->is(AccountError::Case::conflicts)) {
            // Conflicts set no error in the state; a waiting "syncNow" still gets the failure as
            // its result.
            state_.syncing = false;
            reportChange(before);
        } else {
            Diag::log([&] { return "account: sync failed: " + failure->code(); });
            state_.syncing = false;
            // A document refused for its size, ours by the service or the
            // service's by us, is not a network that is down: the page says
            // which it is.
            const AccountError* error = failure->accountError();
            // Both forms of "too large" keep their own code; the other failures that get here, a
            // bad response among them, are shown as "offline".
            const bool tooLarge = failure->is(AccountError::Case::tooLarge) ||
                                  (error && error->kind() == AccountError::Case::api && error->status() == 413);
            state_.error = tooLarge ? failure->code() : "offline";
            reportChange(before);
        }
    } else {
        state_.syncing = false;
        state_.syncedAt = nowMilliseconds();
        state_.error.reset();
        reportChange(before);
        if (*answer && onSettingsChanged) onSettingsChanged();
    }
    // The end of a push leaves the request waiting, since "syncNow" asked for a pull.
    if (op == Operation::pull && syncNowWaiting_) {
        syncNowWaiting_ = false;
        this->answer(failure ? AccountResult::failure("syncNow", *failure) : AccountResult::success("syncNow"));
    }
    // Comes last, so that the page hears of the finished operation before the next one sets
    // syncing again.
    startQueued();
}

void AccountService::pushStats() {
    if (!statsSyncer_ || statsPushing_ || !stats) return;
    // One snapshot and one time serve both the check and the push, so what is sent is what was
    // found to be due.
    Stats snapshot = stats->snapshot();
    const std::int64_t now = nowMilliseconds();
    if (!statsSyncer_->needsPush(snapshot, now)) return;
    statsPushing_ = true;
    statsSyncer_->push(std::move(snapshot), now,
                       [hop = mainHop(), generation = generation_](AccountReply<void> outcome) {
                           // Gives a push the same answer type as a pull, so both can end in
                           // statsFinished(). The false is a filler that is not read for a push.
                           AccountReply<bool> pushed = outcome ? AccountReply<bool>(false)
                                                               : AccountReply<bool>(std::unexpected(outcome.error()));
                           hop([generation, pushed = std::move(pushed)](AccountService& s) mutable {
                                   s.statsFinished(generation, Operation::push, std::move(pushed));
                               });
                       });
}

void AccountService::pullStats() {
    if (!statsSyncer_ || statsPulling_) return;
    statsPulling_ = true;
    statsSyncer_->pull(env_.clock->now(), [hop = mainHop(), generation = generation_](AccountReply<bool> outcome) {
        hop([generation, outcome = std::move(outcome)](AccountService& s) mutable {
                s.statsFinished(generation, Operation::pull, std::move(outcome));
            });
    });
}

void AccountService::statsOpened() {
    env_.mainLoop->assertOnLoop();
    // The syncer decides whether a pull is due; it is not asked while one is already running.
    if (statsSyncer_ && !statsPulling_ && statsSyncer_->pullsOnOpen(env_.clock->now())) pullStats();
}

void AccountService::statsFinished(std::uint64_t generation, Operation op, AccountReply<bool> outcome) {
    // A stale answer must not clear the flags: they may already stand for an operation of the
    // newer session, and clearing them would let a second one start beside it.
    if (!statsSyncer_ || generation != generation_) return;
    (op == Operation::push ? statsPushing_ : statsPulling_) = false;
    if (!outcome) {
        AccountFailure failure =
            outcome.error().accountError() ? outcome.error() : AccountFailure(AccountError::badResponse());
        if (failure.is(AccountError::Case::expired)) {
            Diag::log([] { return "account: session expired"; });
            return forget("expired");
        }
        // Statistics failures are logged and not put into state_; the next timer tries again.
        Diag::log([&] {
            return std::string("stats: ") + (op == Operation::push ? "push" : "pull") + " failed: " + failure.code();
        });
        return;
    }
    if (op == Operation::pull && *outcome && onStatsChanged) onStatsChanged();
}

// Goes ahead even if a regular push is under way, as statsPushing_ is not consulted.
void AccountService::pushStatsOnQuit() {
    env_.mainLoop->assertOnLoop();
    if (!statsSyncer_ || !stats) return;
    Stats snapshot = stats->snapshot();
    const std::int64_t now = nowMilliseconds();
    if (!statsSyncer_->needsPush(snapshot, now)) return;
    // The push runs on the network's threads and signals from there: the
    // main loop is not turning while this thread waits.
    auto finished = std::make_shared<ClockSemaphore>(env_.clock, "statistics push on quit");
    statsSyncer_->push(std::move(snapshot), now, [finished](AccountReply<void>) { finished->signal(); });
    if (!finished->waitUntil(env_.clock->now() + quitTimeout))
        Diag::log([] { return "stats: push on quit did not finish"; });
}

// Also empty while signed in, if the environment provides no statistics syncer.
std::optional<json::Value> AccountService::computers(const Stats& local, std::int64_t now) const {
    if (!statsSyncer_) return std::nullopt;
    return statsSyncer_->computers(local, now);
}

}  // namespace kestrilo
