/*
 * Turns account, settings and statistics operations into HTTP requests with JSON bodies, and their
 * replies into typed results or an AccountFailure. Each operation goes through call, which builds
 * the request, hands it to the transport and sorts the outcome before the operation's own callback
 * decodes the body. A conflict status gets through only for the settings upload, which reads it as
 * the server's current document. The callbacks capture what they need by value and never the
 * client itself, so a pending reply does not depend on the client still existing.
 */
#include "core/account/AccountClient.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/account/AccountEndpoints.h"
#include "core/json/Fields.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/Diag.h"

namespace kestrilo {
namespace {

// Replies are small JSON documents; the transport caps their bytes, this
// caps their nesting.
constexpr json::ParseLimits replyLimits{64, 8u << 20};

// Invalid JSON and a valid document whose root is an array or a scalar give the same empty result,
// so callers need one check before they look up fields.
std::optional<json::Value> parseObject(std::string_view body) {
    auto tree = json::parse(body, replyLimits);
    if (!tree || !tree->isObject()) return std::nullopt;
    return std::move(*tree);
}

// A revision: any JSON number, truncated toward zero, that fits a signed
// 64-bit integer.
std::optional<std::int64_t> revisionOf(const json::Value* value) {
    if (!value) return std::nullopt;
    // Integers are taken directly, because a detour through double loses digits above 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    if (const std::int64_t* exact = value->rawInt()) return *exact;
    if (value->isIntegerPastInt64()) return std::nullopt;
    const double* fraction = value->rawDouble();
    if (!fraction || !std::isfinite(*fraction)) return std::nullopt;
    // 12.9 becomes 12 and -12.9 becomes -12.
    double whole = std::trunc(*fraction);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
    // The range check has to come before this cast, since converting a double outside the target's
    // range is undefined behaviour. The lower bound itself is allowed, as -2^63 fits.
    return static_cast<std::int64_t>(whole);
}

template <class T>
std::unexpected<AccountFailure> failWith(AccountError error) {
    // T does not enter the returned value; it only names, at the call, the reply type that is
    // failing.
    return std::unexpected(AccountFailure(std::move(error)));
}

// For operations whose reply carries nothing of interest: whatever call lets through counts as
// success, and the body is not parsed, so an empty or non-JSON body does no harm.
void discard(AccountReply<HTTPResponse> reply, AccountCallback<void>& done) {
    if (!reply) return done(std::unexpected(reply.error()));
    done({});
}

}  // namespace

// Reads a whole number of seconds and nothing else: " 120 " gives 120 and "-5" gives -5, while an
// empty value, "1.5" or an HTTP date gives nullopt.
std::optional<std::int64_t> AccountClient::retryAfter(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // One optional sign, then digits only: "+-5" is no number.
    const bool hasSign = !value.empty() && (value.front() == '+' || value.front() == '-');
    const std::string_view digits = hasSign ? value.substr(1) : value;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    // std::from_chars accepts a leading minus but not a plus, so the plus is cut off and a minus
    // stays part of the number.
    if (value.front() == '+') value = digits;
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The error code catches values too large for 64 bits; the end pointer catches trailing text,
    // as in "12s", where parsing stops after the 2.
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return seconds;
}

// Calls done once on each path: with the reply for a 2xx status, or a 409 when allowConflict is
// set, and with a failure otherwise. The body of a reply that gets through is not looked at here,
// so each operation has to check its shape.
void AccountClient::call(std::string_view method, std::string_view path, std::optional<JSONValue::Object> json,
                         bool allowConflict, AccountCallback<HTTPResponse> done, Cancellation cancellation) const {
    HTTPRequest request;
    request.method = std::string(method);
    request.url = AccountEndpoints::url(base, path);
    request.headers.emplace(AccountEndpoints::clientHeader, AccountEndpoints::clientValue);
    request.headers.emplace("Accept", "application/json");
    // Without a token the request goes out with no Authorization header, so the same path serves
    // requests made before sign-in.
    if (token) request.headers.emplace("Authorization", "Bearer " + *token);
    if (json) {
        auto text = json::write(JSONValue(std::move(*json)).toJSON(), json::Layout::Compact);
        // Here done runs before call returns and nothing is sent, so a caller cannot count on its
        // callback coming later.
        if (!text) return done(std::unexpected(AccountFailure::other("request body: " + text.error().message)));
        request.headers.emplace("Content-Type", "application/json");
        request.body = std::move(*text);
    }
    // The method and path arrive as views, so the callback takes its own strings: the views may no
    // longer be valid when the reply comes.
    transport->send(
        std::move(request),
        [method = std::string(method), path = std::string(path), allowConflict,
         done = std::move(done)](HTTPResult result) mutable {
            // Any transport failure is reported as offline; the particular cause is not passed on.
            if (!result) return done(failWith<HTTPResponse>(AccountError::offline()));
            HTTPResponse& reply = *result;
            if ((reply.status >= 200 && reply.status <= 299) || (reply.status == 409 && allowConflict))
                return done(std::move(reply));
            std::optional<std::string> code;
            // The code is optional. A body that is not a JSON object, such as an HTML error page,
            // leaves it empty and the status alone describes the failure.
            if (auto object = parseObject(reply.body)) code = json::readString(object->find("error"));
            Diag::log([&] { return fmt::format("account: {} {} -> {} {}", method, path, reply.status, code.value_or("")); });
            // A 401 counts as an expired session only when it has no code or the code
            // "unauthorized". With another code it falls through to the general error below, so
            // the caller still sees that code.
            if (reply.status == 401 && (!code || *code == "unauthorized"))
                return done(failWith<HTTPResponse>(AccountError::expired()));
            if (reply.status == 429) {
                // The waiting time is read for 429 only. A missing or unreadable header leaves it
                // empty and the failure is still reported as a 429.
                const std::string* header = reply.header("retry-after");
                return done(failWith<HTTPResponse>(
                    AccountError::api(429, code, header ? retryAfter(*header) : std::nullopt)));
            }
            done(failWith<HTTPResponse>(AccountError::api(reply.status, code)));
        },
        std::move(cancellation));
}

// Both the token and a decodable user are required; if either is absent, the whole reply is a bad
// response. The token is only returned: the client does not start using it here.
AccountReply<SignIn> AccountClient::signIn(const HTTPResponse& response) {
    auto object = parseObject(response.body);
    if (!object) return failWith<SignIn>(AccountError::badResponse());
    auto token = json::readString(object->find("token"));
    const json::Value* userValue = object->find("user");
    // An empty token is refused like a missing one, since it would later produce a bearer header
    // with nothing in it.
    if (!token || token->empty() || !userValue) return failWith<SignIn>(AccountError::badResponse());
    auto user = AccountUser::fromJSON(*userValue);
    if (!user) return failWith<SignIn>(AccountError::badResponse());
    return SignIn{*token, std::move(*user)};
}

AccountReply<AccountUser> AccountClient::user(const HTTPResponse& response) {
    auto object = parseObject(response.body);
    // A null pointer here stands for both an unreadable body and an absent "user" field, so one
    // check covers the two.
    const json::Value* userValue = object ? object->find("user") : nullptr;
    if (!userValue) return failWith<AccountUser>(AccountError::badResponse());
    auto user = AccountUser::fromJSON(*userValue);
    if (!user) return failWith<AccountUser>(AccountError::badResponse());
    return std::move(*user);
}

// Only the revision is mandatory. {"revision": 7} yields revision 7 with the other fields at their
// defaults, while a missing, non-numeric or out-of-range revision rejects the whole body.
std::optional<RemoteSettings> AccountClient::remoteSettings(std::string_view body) {
    auto object = parseObject(body);
    if (!object) return std::nullopt;
    const json::Value* revisionValue = object->find("revision");
    if (!revisionValue || !revisionValue->isNumber()) return std::nullopt;
    auto revision = revisionOf(revisionValue);
    if (!revision) return std::nullopt;
    RemoteSettings remote;
    remote.revision = *revision;
    // Settings that are null or of another type are treated as absent, not as an error.
    if (const json::Value* settings = object->find("settings"); settings && settings->isObject()) {
        auto tree = JSONValue::fromJSON(*settings);
        // Kept within bounds from here on: in the live settings, the sync
        // base and every later upload.
        if (tree && tree->object()) remote.settings = SyncDocument(std::move(*tree->object())).bounded();
    }
    if (const json::Value* updatedAt = object->find("updatedAt")) {
        auto tree = JSONValue::fromJSON(*updatedAt);
        // Kept as a JSON value of whatever type was sent; one that cannot be converted becomes a
        // default JSONValue and does not reject the document.
        remote.updatedAt = tree ? std::move(*tree) : JSONValue();
    }
    return remote;
}

// A failure from call is passed on unchanged; only a successful reply reaches signIn, which
// emailVerify uses too, so both ways of signing in accept the same reply shape.
void AccountClient::exchange(const std::string& code, const std::string& verifier, AccountCallback<SignIn> done) const {
    call("POST", AccountEndpoints::googleExchange, JSONValue::Object{{"code", code}, {"verifier", verifier}}, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             done(signIn(*reply));
         });
}

void AccountClient::emailStart(const std::string& email, AccountCallback<void> done) const {
    call("POST", AccountEndpoints::emailStart, JSONValue::Object{{"email", email}}, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable { discard(std::move(reply), done); });
}

void AccountClient::emailVerify(const std::string& email, const std::string& code, AccountCallback<SignIn> done) const {
    call("POST", AccountEndpoints::emailVerify, JSONValue::Object{{"email", email}, {"code", code}}, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             done(signIn(*reply));
         });
}

// Shares its path and its reply decoding with rename; only the method and the body differ.
void AccountClient::me(AccountCallback<AccountUser> done) const {
    call("GET", AccountEndpoints::me, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             done(user(*reply));
         });
}

void AccountClient::rename(const std::string& name, AccountCallback<AccountUser> done) const {
    call("PATCH", AccountEndpoints::me, JSONValue::Object{{"name", name}}, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             done(user(*reply));
         });
}

void AccountClient::linkTicket(AccountCallback<std::string> done) const {
    // A POST with no JSON value is sent without a body and without a Content-Type header.
    call("POST", AccountEndpoints::googleLinkTicket, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             auto object = parseObject(reply->body);
             auto ticket = object ? json::readString(object->find("ticket")) : std::nullopt;
             // A successful status is not enough: without a string in "ticket" the caller gets a
             // bad response.
             if (!ticket) return done(failWith<std::string>(AccountError::badResponse()));
             done(std::move(*ticket));
         });
}

void AccountClient::unlinkGoogle(AccountCallback<void> done) const {
    call("DELETE", AccountEndpoints::google, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable { discard(std::move(reply), done); });
}

void AccountClient::deleteAccount(AccountCallback<void> done) const {
    call("DELETE", AccountEndpoints::account, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable { discard(std::move(reply), done); });
}

// The outcome is dropped, so done also runs when the request failed or the computer is offline,
// and the caller cannot tell the difference.
void AccountClient::logout(std::move_only_function<void()> done) const {
    call("POST", AccountEndpoints::logout, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse>) mutable {
             // An empty function may be passed when nobody waits for the end; calling an empty
             // std::move_only_function is undefined behaviour, hence the test.
             if (done) done();
         });
}

namespace {

// A settings reply larger than any document the service could have stored
// (one upload's worth) is refused before it is parsed: parsing it would take
// many times its size in memory, and bounding what is kept comes after.
bool refusedForItsSize(std::string_view method, const HTTPResponse& reply) {
    // A body of exactly the limit still passes; one byte more is refused.
    if (reply.body.size() <= AccountEndpoints::uploadBytes) return false;
    Diag::log([&] {
        return fmt::format("account: {} {} -> {} refused unread, {} bytes, more than the service takes in one upload",
                           method, AccountEndpoints::settings, reply.status, reply.body.size());
    });
    return true;
}

}  // namespace

void AccountClient::getSettings(AccountCallback<RemoteSettings> done) const {
    call("GET", AccountEndpoints::settings, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             // Has to stand before remoteSettings, which parses the whole body.
             if (refusedForItsSize("GET", *reply)) return done(failWith<RemoteSettings>(AccountError::tooLarge()));
             auto remote = remoteSettings(reply->body);
             if (!remote) return done(failWith<RemoteSettings>(AccountError::badResponse()));
             done(std::move(*remote));
         });
}

// Sends the document together with the revision it was based on. A conflict is delivered as a
// PutResult, not as a failure, so callers must look at both kinds. For an upload based on 7, a 200
// with {"revision": 8} gives saved(8), and a 409 with {"revision": 9, "settings": {...}} gives a
// conflict carrying revision 9 and its settings.
void AccountClient::putSettings(std::int64_t baseRevision, const SyncDocument& document,
                                AccountCallback<PutResult> done) const {
    JSONValue::Object body{{"baseRevision", JSONValue(baseRevision)}, {"settings", JSONValue(document.root)}};
    call("PUT", AccountEndpoints::settings, std::move(body), true,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             // Other error statuses have already become failures in call, so what follows this
             // branch is a 2xx reply.
             if (reply->status == 409) {
                 if (refusedForItsSize("PUT", *reply)) return done(failWith<PutResult>(AccountError::tooLarge()));
                 auto remote = remoteSettings(reply->body);
                 if (!remote) return done(failWith<PutResult>(AccountError::badResponse()));
                 return done(PutResult::conflict(std::move(*remote)));
             }
             auto object = parseObject(reply->body);
             const json::Value* revision = object ? object->find("revision") : nullptr;
             // The new revision has to be present and readable even though the status was a
             // success: without it the caller would have no base for its next upload.
             auto saved = revision && revision->isNumber() ? revisionOf(revision) : std::nullopt;
             if (!saved) return done(failWith<PutResult>(AccountError::badResponse()));
             done(PutResult::saved(*saved));
         });
}

// The computer's id is part of the path and its display name part of the body, so a changed name
// still addresses the same entry.
void AccountClient::putStats(const JSONValue& stats, const std::string& computerId, const std::string& computerName,
                             AccountCallback<void> done) const {
    JSONValue::Object body{{"platform", "mac"}, {"name", computerName}, {"stats", stats}};
    call("PUT", std::string(AccountEndpoints::stats) + "/" + computerId, std::move(body), false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable { discard(std::move(reply), done); });
}

void AccountClient::getStats(AccountCallback<std::vector<RemoteComputer>> done) const {
    call("GET", AccountEndpoints::stats, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable {
             if (!reply) return done(std::unexpected(reply.error()));
             auto object = parseObject(reply->body);
             const json::Value* computersValue = object ? object->find("computers") : nullptr;
             const json::Array* list = computersValue ? computersValue->asArray() : nullptr;
             // A missing or non-array "computers" fails the whole call, whereas an empty array is
             // a success with no computers.
             if (!list) return done(failWith<std::vector<RemoteComputer>>(AccountError::badResponse()));
             std::vector<RemoteComputer> computers;
             for (const json::Value& element : *list) {
                 const json::Value* stats = element.find("stats");
                 // An unusable entry is skipped so that it does not hide the rest: of three
                 // entries, one with "stats" set to null, the other two can still be returned. The
                 // result may thus be shorter than the server's list.
                 if (!stats || !stats->isObject()) continue;
                 if (auto computer = RemoteComputer::fromJSON(element)) computers.push_back(std::move(*computer));
             }
             done(std::move(computers));
         });
}

// Uses the same path form as putStats, so the id must be the one the statistics were uploaded
// under.
void AccountClient::deleteStats(const std::string& computerId, AccountCallback<void> done) const {
    call("DELETE", std::string(AccountEndpoints::stats) + "/" + computerId, std::nullopt, false,
         [done = std::move(done)](AccountReply<HTTPResponse> reply) mutable { discard(std::move(reply), done); });
}

}  // namespace kestrilo
