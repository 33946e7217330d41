/*
 * Turns a page message into a typed action and runs it through AccountClient. parse picks the
 * variant's alternative, signedIn tells whether the session's token is needed, and run sends the
 * requests and wraps the reply in an AccountOutcome. action and run dispatch with std::visit, so a
 * new alternative does not compile until both handle it; parse and signedIn give no such warning
 * and must be extended by hand.
 */
#include "core/account/AccountRequest.h"

#include "core/json/Fields.h"
#include "core/text/Text.h"

namespace kestrilo {
namespace {

// Nothing when the field is missing or not text. Text of blanks alone comes back as an empty
// string, which parse accepts; " 123456\n" becomes "123456".
std::optional<std::string> trimmedText(const json::Value& body, const char* key) {
    auto value = json::readString(body.find(key));
    if (!value) return std::nullopt;
    return std::string(text::trimmed(*value, text::Whitespace::WhitespaceAndLineEnds));
}

// Joins several lambdas into one callable: it inherits from each and exposes every operator(), so
// std::visit picks the lambda by the alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

std::optional<AccountRequest> AccountRequest::parse(const json::Value& body) {
    auto type = json::readString(body.find("type"));
    if (!type) return std::nullopt;
    if (*type == "emailStart") {
        auto email = trimmedText(body, "email");
        if (!email) return std::nullopt;
        return AccountRequest(EmailStart{*email});
    }
    if (*type == "emailVerify") {
        auto email = trimmedText(body, "email");
        auto code = trimmedText(body, "code");
        if (!email || !code) return std::nullopt;
        return AccountRequest(EmailVerify{*email, *code});
    }
    if (*type == "rename") {
        auto name = json::readString(body.find("name"));
        if (!name) return std::nullopt;
        return AccountRequest(Rename{*name});
    }
    if (*type == "unlinkGoogle") return AccountRequest(UnlinkGoogle{});
    if (*type == "deleteAccount") return AccountRequest(DeleteAccount{});
    return std::nullopt;
}

std::string AccountRequest::action() const {
    // These words must match the ones parse compares with. Every lambda returns const char*,
    // because std::visit demands one result type; the std::string is made on return.
    return std::visit(Overloaded{
                          [](const EmailStart&) { return "emailStart"; },
                          [](const EmailVerify&) { return "emailVerify"; },
                          [](const Rename&) { return "rename"; },
                          [](const UnlinkGoogle&) { return "unlinkGoogle"; },
                          [](const DeleteAccount&) { return "deleteAccount"; },
                      },
                      value);
}

// The two e-mail steps are left out because they come before a session: EmailVerify is what yields
// the SignIn.
bool AccountRequest::signedIn() const {
    return std::holds_alternative<Rename>(value) || std::holds_alternative<UnlinkGoogle>(value) ||
           std::holds_alternative<DeleteAccount>(value);
}

void AccountRequest::run(const AccountClient& client, AccountCallback<AccountOutcome> done) const {
    // The visitors may capture by reference, as they run before this method returns. The reply
    // callbacks may run later on the transport's thread, so they own what they use. done is
    // move-only and goes to the one visitor that runs; the callbacks are mutable because calling
    // or moving done changes it.
    std::visit(
        Overloaded{
            [&](const EmailStart& r) {
                client.emailStart(r.email, [done = std::move(done)](AccountReply<void> reply) mutable {
                    if (!reply) return done(std::unexpected(reply.error()));
                    done(AccountOutcome{AccountOutcome::Done{}});
                });
            },
            [&](const EmailVerify& r) {
                client.emailVerify(r.email, r.code, [done = std::move(done)](AccountReply<SignIn> reply) mutable {
                    if (!reply) return done(std::unexpected(reply.error()));
                    done(AccountOutcome{AccountOutcome::SignedIn{std::move(*reply)}});
                });
            },
            [&](const Rename& r) {
                client.rename(r.name, [done = std::move(done)](AccountReply<AccountUser> reply) mutable {
                    if (!reply) return done(std::unexpected(reply.error()));
                    done(AccountOutcome{AccountOutcome::User{std::move(*reply)}});
                });
            },
            [&](const UnlinkGoogle&) {
                // The link is gone once the first call succeeds; the user is
                // read back for the page, and a failure there fails the run.
                client.unlinkGoogle([client, done = std::move(done)](AccountReply<void> reply) mutable {
                    if (!reply) return done(std::unexpected(reply.error()));
                    client.me([done = std::move(done)](AccountReply<AccountUser> user) mutable {
                        if (!user) return done(std::unexpected(user.error()));
                        done(AccountOutcome{AccountOutcome::User{std::move(*user)}});
                    });
                });
            },
            [&](const DeleteAccount&) {
                client.deleteAccount([done = std::move(done)](AccountReply<void> reply) mutable {
                    if (!reply) return done(std::unexpected(reply.error()));
                    done(AccountOutcome{AccountOutcome::Deleted{}});
                });
            },
        },
        value);
}

}  // namespace kestrilo
