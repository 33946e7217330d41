/*
 * Implements sign-in by e-mail code or simulated Google consent, plus per-user settings and
 * per-computer statistics, over one in-memory state that persist() writes to disk. handle() picks
 * the route; both ways of signing in end in signedIn(), whose token authorizedUser() later turns
 * back into a user id. A Google sign-in takes two steps: googleStart() hands the browser a code
 * bound to a challenge, and account() exchanges that code and its verifier for a session. The
 * "/_control/" routes set up knobs and the simulated identity and show what was recorded; knob()
 * and record() leave those routes out.
 */
#include "tools/account-service/ServiceRoutes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>

#include "core/json/Fields.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/net/URL.h"
#include "core/store/TimeText.h"
#include "core/text/Text.h"
#include "tools/account-service/Crypto.h"

namespace kestrilo::service {
namespace {

constexpr std::string_view stateFile = "state.json";
constexpr std::string_view requestLogFile = "requests.log";
// Body members that are secrets of a sign-in: the request log shows that
// they came, not what they were.
constexpr std::string_view secretMembers[] = {"code", "verifier", "token", "ticket"};

std::string now() {
    return TimeText::format(std::chrono::system_clock::now(), "yyyy-MM-ddTHH:mm:ss.SSSZ", TimeText::Zone::utc)
        .value_or("");
}

ServiceReply jsonReply(int status, const json::Value& body) {
    // A value that cannot be written becomes "{}", so the body is still a JSON object.
    return ServiceReply{status, {{"Content-Type", "application/json"}}, json::write(body, json::Layout::Compact).value_or("{}")};
}

ServiceReply error(int status, std::string_view code) {
    return jsonReply(status, json::makeObject({{"error", code}}));
}

ServiceReply noContent() { return ServiceReply{204, {}, {}}; }

// Gives nothing for malformed JSON and for JSON that is not an object, so callers answer both with
// the same 400.
std::optional<json::Value> bodyObject(const ServiceRequest& request) {
    auto tree = json::parse(request.body, json::ParseLimits{64, 1u << 20});
    if (!tree || !tree->isObject()) return std::nullopt;
    return std::move(*tree);
}

bool validComputerId(std::string_view id) {
    // The id is the rest of a request path. Allowing 1 to 64 ASCII letters, digits and "-" also
    // refuses "/" and "%", so "/api/stats/a/b" gets 400 rather than naming a computer "a/b".
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool plausibleEmail(std::string_view email) {
    auto at = email.find('@');
    // Only a rough shape is asked for: something on both sides of the first "@" and no space. For
    // "a@", at is 1 and the size 2, so at + 1 < size fails; "a@b" passes.
    return at != std::string_view::npos && at > 0 && at + 1 < email.size() && email.find(' ') == std::string_view::npos;
}

std::string redactedBody(const std::string& body) {
    if (body.empty()) return {};
    auto tree = json::parse(body, json::ParseLimits{64, 1u << 20});
    // A body that is not a JSON object cannot be searched for secrets, so only its size is shown:
    // "hello" becomes "<5 bytes>".
    if (!tree || !tree->isObject()) return "<" + std::to_string(body.size()) + " bytes>";
    json::Object* object = tree->asObject();
    // Top-level members are replaced, which is where account() reads "code" and "verifier". A new
    // secret member of a request body must be added to secretMembers to be hidden here.
    for (std::string_view secret : secretMembers)
        if (json::Value* member = object->find(secret)) *member = "<redacted>";
    return json::write(*tree, json::Layout::Compact).value_or("");
}

}  // namespace

// The state is loaded through folder_, as the parameter has been moved from by then. Members are
// initialized in the order of their declaration, so folder_ must stay declared before state_.
ServiceRoutes::ServiceRoutes(std::filesystem::path folder, Log log)
    : folder_(std::move(folder)), log_(std::move(log)), state_(ServiceState::load(folder_ / stateFile)) {}

void ServiceRoutes::persist() {
    // A failed save is only logged: the change stays in memory and the caller's reply goes out as
    // if it had been written.
    if (!state_.save(folder_ / stateFile)) log_("state: SAVE FAILED " + (folder_ / stateFile).string());
}

std::optional<Knobs::Effect> ServiceRoutes::knob(const ServiceRequest& request) {
    // Control requests are exempt, so a rule for "*" that hangs or fails every request can still
    // be removed through "/_control/knobs".
    if (request.path.starts_with("/_control/")) return std::nullopt;
    return knobs_.take(request);
}

void ServiceRoutes::record(const ServiceRequest& request, int status) {
    if (request.path.starts_with("/_control/")) return;
    const std::string* authorization = request.header("authorization");
    // Looked up in the sessions as they are now: a logout recorded after it was handled shows a
    // null user.
    auto user = authorizedUser(request);
    auto headerOrNull = [&](const char* name) {
        const std::string* value = request.header(name);
        return value ? json::Value(*value) : json::Value();
    };
    json::Array headerNames;
    // Names only; the values of a few harmless headers are given above, and the authorization
    // header is reduced to its kind.
    for (const auto& [name, value] : request.headers) headerNames.push_back(name);
    json::Value entry = json::makeObject({
        {"method", request.method},
        {"path", request.path},
        {"query", request.query},
        {"client", headerOrNull("x-kestrilo-client")},
        {"accept", headerOrNull("accept")},
        {"contentType", headerOrNull("content-type")},
        {"authorization", authorization ? json::Value(authorization->starts_with("Bearer ") ? "bearer" : "other")
                                        : json::Value()},
        {"user", user ? json::Value(*user) : json::Value()},
        {"headers", std::move(headerNames)},
        {"body", redactedBody(request.body)},
        {"status", status},
    });
    // Each entry goes to the log file and to requests_. Clearing the list through the control
    // route leaves the file as it is.
    std::ofstream out(folder_ / requestLogFile, std::ios::app);
    out << json::write(entry, json::Layout::Compact).value_or("{}") << '\n';
    requests_.push_back(std::move(entry));
    log_(fmt::format("{} {} -> {}", request.method, request.path, status));
}

std::optional<std::string> ServiceRoutes::authorizedUser(const ServiceRequest& request) const {
    const std::string* authorization = request.header("authorization");
    if (!authorization || !authorization->starts_with("Bearer ")) return std::nullopt;
    // Sessions are keyed by the token's digest, so the token presented is hashed before the
    // lookup. The 7 is the length of "Bearer ".
    auto found = state_.sessions.find(Crypto::sha256Hex(authorization->substr(7)));
    if (found == state_.sessions.end()) return std::nullopt;
    return found->second;
}

json::Value ServiceRoutes::userJSON(const ServiceState::User& user) const {
    json::Object out;
    out.append("id", user.id);
    out.append("email", user.email);
    // Absent values are written as null rather than left out, so the members of the reply are the
    // same for every user.
    out.append("name", user.name ? json::Value(*user.name) : json::Value());
    out.append("emailVerified", user.emailVerified);
    out.append("google", user.googleEmail ? json::Value(json::makeObject({{"email", *user.googleEmail}})) : json::Value());
    out.append("createdAt", user.createdAt);
    return out;
}

// Starts a session for a user who must exist, since the lookup below is dereferenced unchecked;
// both callers make sure of it. The plain token appears only in this reply, while the state keeps
// its digest. The save here also covers what the caller changed just before.
ServiceReply ServiceRoutes::signedIn(const std::string& userId) {
    std::string token = Crypto::randomHex(32);
    state_.sessions[Crypto::sha256Hex(token)] = userId;
    persist();
    return jsonReply(200, json::makeObject({{"token", token}, {"user", userJSON(*state_.user(userId))}}));
}

ServiceReply ServiceRoutes::handle(const ServiceRequest& request) {
    // Added handlers come first and can take over any path; the first one that returns a reply
    // ends the search.
    for (const Handler& handler : handlers_)
        if (auto reply = handler(request)) return *reply;
    if (request.path.starts_with("/_control/")) return control(request);
    // This route comes before the client check because a browser opens it and does not send the
    // desktop's header.
    if (request.method == "GET" && request.path == "/api/account/google/start") return googleStart(request);
    if (!request.path.starts_with("/api/")) return error(404, "not_found");
    // The desktop client names itself on every request; anything else is
    // not a client of this service.
    const std::string* client = request.header("x-kestrilo-client");
    if (!client || *client != "desktop") return error(400, "unknown_client");
    if (request.path.starts_with("/api/account")) return account(request);
    auto user = authorizedUser(request);
    if (request.path == "/api/settings" || request.path.starts_with("/api/stats")) {
        if (!user) return error(401, "unauthorized");
        return request.path == "/api/settings" ? settings(request, *user) : stats(request, *user);
    }
    return error(404, "not_found");
}

ServiceReply ServiceRoutes::account(const ServiceRequest& request) {
    const std::string& path = request.path;
    const std::string& method = request.method;
    if (method == "POST" && path == "/api/account/email/start") {
        auto body = bodyObject(request);
        auto email = body ? json::readString(body->find("email")) : std::nullopt;
        if (!email) return error(400, "invalid_request");
        std::string address = text::lowercased(text::trimmed(*email, text::Whitespace::WhitespaceAndLineEnds));
        if (!plausibleEmail(address)) return error(400, "invalid_email");
        std::string code = Crypto::randomDigits(6);
        // Asking again replaces the earlier code for this address and sets its count of tries back
        // to 0.
        state_.emailCodes[address] = ServiceState::EmailCode{code, 0};
        persist();
        // No mail is sent: the code can be read from the outbox control route or the log. The
        // outbox is kept apart from state_, so persist() does not save it.
        outbox_.push_back(json::makeObject({{"email", address}, {"code", code}}));
        log_(fmt::format("mail: sign-in code for {}: {}", address, code));
        return jsonReply(200, json::makeObject({{"ok", true}}));
    }
    if (method == "POST" && path == "/api/account/email/verify") {
        auto body = bodyObject(request);
        auto email = body ? json::readString(body->find("email")) : std::nullopt;
        auto code = body ? json::readString(body->find("code")) : std::nullopt;
        if (!email || !code) return error(400, "invalid_request");
        std::string address = text::lowercased(text::trimmed(*email, text::Whitespace::WhitespaceAndLineEnds));
        auto pending = state_.emailCodes.find(address);
        // An address with no pending code gets the same answer as a wrong code, so the two cannot
        // be told apart.
        if (pending == state_.emailCodes.end()) return error(400, "invalid_code");
        if (pending->second.code != text::trimmed(*code, text::Whitespace::WhitespaceAndLineEnds)) {
            // A few tries, then the code is gone and a new one must be asked for.
            if (++pending->second.attempts >= 5) state_.emailCodes.erase(pending);
            persist();
            return error(400, "invalid_code");
        }
        // A code works once. This removal and a user created below are not saved here, because
        // signedIn() saves them together with the new session.
        state_.emailCodes.erase(pending);
        ServiceState::User* user = state_.userByEmail(address);
        if (!user) {
            // The number is used and then raised: with nextUser at 7 the new user is "u7" and the
            // next one "u8".
            state_.users.push_back(ServiceState::User{"u" + std::to_string(state_.nextUser++), address, std::nullopt,
                                                      true, std::nullopt, now()});
            user = &state_.users.back();
        }
        // Entering the mailed code proves the address, so this is set for a user who existed
        // before as well.
        user->emailVerified = true;
        return signedIn(user->id);
    }
    if (method == "POST" && path == "/api/account/google/exchange") {
        auto body = bodyObject(request);
        auto code = body ? json::readString(body->find("code")) : std::nullopt;
        auto verifier = body ? json::readString(body->find("verifier")) : std::nullopt;
        if (!code || !verifier) return error(400, "invalid_request");
        auto grant = state_.googleCodes.find(*code);
        if (grant == state_.googleCodes.end()) return error(400, "invalid_grant");
        // One try per code, whether the verifier matches or not.
        ServiceState::GoogleCode taken = grant->second;
        state_.googleCodes.erase(grant);
        persist();
        // The challenge must equal the base64url SHA-256 of the verifier, so a code is of no use
        // without the verifier behind it. The user is looked up again because the account may have
        // been deleted since the code was issued.
        if (Crypto::sha256Base64url(*verifier) != taken.challenge || !state_.user(taken.userId))
            return error(400, "invalid_grant");
        return signedIn(taken.userId);
    }

    // Every route from here on needs a session; the sign-in routes above must stay before this
    // check, as their callers have none yet.
    auto userId = authorizedUser(request);
    if (!userId) return error(401, "unauthorized");
    ServiceState::User* user = state_.user(*userId);
    // The session gives only an id, so the user is looked up separately, and a missing one is
    // refused before the pointer is used below.
    if (!user) return error(401, "unauthorized");
    if (path == "/api/account/me" && method == "GET") return jsonReply(200, json::makeObject({{"user", userJSON(*user)}}));
    if (path == "/api/account/me" && method == "PATCH") {
        auto body = bodyObject(request);
        auto name = body ? json::readString(body->find("name")) : std::nullopt;
        if (!name) return error(400, "invalid_request");
        user->name = *name;
        persist();
        return jsonReply(200, json::makeObject({{"user", userJSON(*user)}}));
    }
    if (path == "/api/account/google/link-ticket" && method == "POST") {
        std::string ticket = Crypto::randomHex(16);
        // The browser that opens googleStart() carries no bearer token. The ticket, passed as
        // "link", stands in for it and tells which user to link.
        state_.linkTickets[ticket] = *userId;
        persist();
        return jsonReply(200, json::makeObject({{"ticket", ticket}}));
    }
    if (path == "/api/account/google" && method == "DELETE") {
        user->googleEmail.reset();
        persist();
        return noContent();
    }
    if (path == "/api/account/logout" && method == "POST") {
        // The header is present and starts with "Bearer ", or authorizedUser() would have returned
        // nothing above. Only the session of this token ends; the user's others remain.
        state_.sessions.erase(Crypto::sha256Hex(request.header("authorization")->substr(7)));
        persist();
        return noContent();
    }
    if (path == "/api/account" && method == "DELETE") {
        // The user pointer taken above must not be used after this call.
        state_.removeUser(*userId);
        persist();
        return noContent();
    }
    return error(404, "not_found");
}

// The browser's start of a Google sign-in. There is no Google here: the
// consent is simulated by the identity the control route set, and the
// browser is sent straight back to the desktop's loopback listener.
ServiceReply ServiceRoutes::googleStart(const ServiceRequest& request) {
    // The query is put behind "/?" so that the URL parser can split it. When a name is repeated,
    // the first value counts.
    auto url = URL::parse("/?" + request.query);
    std::optional<std::string> client, port, challenge, link;
    for (auto& [name, value] : url ? url->queryItems() : std::vector<std::pair<std::string, std::string>>{}) {
        if (name == "client" && !client) client = value;
        if (name == "port" && !port) port = value;
        if (name == "challenge" && !challenge) challenge = value;
        if (name == "link" && !link) link = value;
    }
    unsigned portNumber = 0;
    // The whole text must be digits: "80x" stops early and is refused. A number too large for
    // unsigned leaves portNumber at 0, which the range check refuses, as it does 70000.
    bool portOK = port && !port->empty() &&
                  std::from_chars(port->data(), port->data() + port->size(), portNumber).ptr == port->data() + port->size() &&
                  portNumber > 0 && portNumber < 65536;
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs
    // 43. Checking this here refuses a challenge that no verifier could match.
    bool challengeOK = challenge && challenge->size() == 43 &&
                       challenge->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                           std::string::npos;
    // A missing client is an empty optional, which never equals "desktop". The answer is plain
    // text because no usable callback is known at this point.
    if (client != "desktop" || !portOK || !challengeOK)
        return ServiceReply{400, {{"Content-Type", "text/plain"}}, "bad sign-in request\n"};

    // The host is fixed and only the parsed number comes from the request, so the redirect can
    // lead nowhere but to this computer.
    std::string callback = fmt::format("http://127.0.0.1:{}/auth/callback", portNumber);
    auto redirect = [&](const std::string& query) {
        return ServiceReply{302, {{"Location", callback + "?" + query}, {"Content-Type", "text/plain"}}, "redirecting\n"};
    };
    const auto& identity = state_.google;
    // Both outcomes return before the link ticket is looked up, so it stays usable for another
    // attempt. Any other outcome goes on as consent given.
    if (identity.outcome == "denied") return redirect("error=denied");
    if (identity.outcome == "expired") return redirect("error=expired");

    std::string email = identity.email;
    std::string userId;
    if (link) {
        auto ticket = state_.linkTickets.find(*link);
        if (ticket == state_.linkTickets.end()) return redirect("error=invalid_ticket");
        userId = ticket->second;
        // The ticket is spent even when the link is refused below, which is why the early return
        // for "in_use" has to save by itself.
        state_.linkTickets.erase(ticket);
        ServiceState::User* owner = state_.userByGoogle(email);
        // Linking again an identity that this same user already holds is allowed; only another
        // owner stops it.
        if (owner && owner->id != userId) {
            persist();
            return redirect("result=in_use");
        }
        // If the user is gone, a code is still issued, but the exchange finds no such user and
        // answers "invalid_grant".
        if (ServiceState::User* user = state_.user(userId)) user->googleEmail = email;
    } else if (ServiceState::User* linked = state_.userByGoogle(email)) {
        // An account already linked to this Google address goes before one that merely has the
        // same e-mail. Swapping the two tests could sign the browser in to a different account.
        userId = linked->id;
    } else if (ServiceState::User* byEmail = state_.userByEmail(email)) {
        // The first Google sign-in with the address of an existing account links to that account
        // instead of creating a second one.
        byEmail->googleEmail = email;
        userId = byEmail->id;
    } else {
        userId = "u" + std::to_string(state_.nextUser++);
        state_.users.push_back(ServiceState::User{userId, email, std::nullopt, true, email, now()});
    }
    std::string code = Crypto::randomHex(16);
    // The challenge is kept with the code for the exchange to check the verifier against.
    state_.googleCodes[code] = ServiceState::GoogleCode{userId, *challenge};
    persist();
    return redirect("code=" + code);
}

ServiceReply ServiceRoutes::settings(const ServiceRequest& request, const std::string& userId) {
    // The lookup creates an empty entry for a user without settings, so a first GET has something
    // to report.
    ServiceState::Settings& stored = state_.settings[userId];
    auto current = [&](json::Object out) {
        out.append("revision", stored.revision);
        out.append("updatedAt", stored.updatedAt ? json::Value(*stored.updatedAt) : json::Value());
        out.append("settings", stored.document ? *stored.document : json::Value());
        return out;
    };
    if (request.method == "GET") return jsonReply(200, current({}));
    if (request.method != "PUT") return error(405, "method_not_allowed");
    auto body = bodyObject(request);
    const json::Value* baseRevision = body ? body->find("baseRevision") : nullptr;
    const json::Value* document = body ? body->find("settings") : nullptr;
    auto revision = baseRevision ? baseRevision->asInt64() : std::nullopt;
    if (!revision || !document || !document->isObject()) return error(400, "invalid_request");
    // A write must name the revision it was based on. With revision 3 stored, a PUT based on 3
    // makes it 4; a second PUT still based on 3 gets 409 with revision 4 and the stored document,
    // and can merge and try again.
    if (*revision != stored.revision) {
        json::Object conflict;
        conflict.append("error", "conflict");
        return jsonReply(409, current(std::move(conflict)));
    }
    stored.revision += 1;
    stored.updatedAt = now();
    // The document is replaced as a whole, so members missing from the new one are gone.
    stored.document = *document;
    persist();
    return jsonReply(200, json::makeObject({{"revision", stored.revision}, {"updatedAt", *stored.updatedAt}}));
}

ServiceReply ServiceRoutes::stats(const ServiceRequest& request, const std::string& userId) {
    std::vector<ServiceState::Computer>& computers = state_.stats[userId];
    if (request.path == "/api/stats") {
        if (request.method != "GET") return error(405, "method_not_allowed");
        json::Array list;
        for (const auto& c : computers)
            list.push_back(json::makeObject(
                {{"id", c.id}, {"platform", c.platform}, {"name", c.name}, {"updatedAt", c.updatedAt}, {"stats", c.stats}}));
        return jsonReply(200, json::makeObject({{"computers", std::move(list)}}));
    }
    // The router's prefix test also lets through paths such as "/api/statsx", which end here.
    if (!request.path.starts_with("/api/stats/")) return error(404, "not_found");
    std::string id = request.path.substr(std::string_view("/api/stats/").size());
    if (!validComputerId(id)) return error(400, "invalid_computer");
    auto existing = std::find_if(computers.begin(), computers.end(), [&](const auto& c) { return c.id == id; });
    if (request.method == "DELETE") {
        // Deleting an unknown computer also answers 204, so the request can be repeated.
        if (existing != computers.end()) computers.erase(existing);
        persist();
        return noContent();
    }
    if (request.method != "PUT") return error(405, "method_not_allowed");
    auto body = bodyObject(request);
    auto platform = body ? json::readString(body->find("platform")) : std::nullopt;
    auto name = body ? json::readString(body->find("name")) : std::nullopt;
    const json::Value* statsValue = body ? body->find("stats") : nullptr;
    if (!platform || !name || !statsValue || !statsValue->isObject()) return error(400, "invalid_request");
    // Built in full before the list is touched. A known id is overwritten in its place and a new
    // one goes to the end, so each id appears once.
    ServiceState::Computer computer{id, *platform, *name, now(), *statsValue};
    if (existing != computers.end())
        *existing = std::move(computer);
    else
        computers.push_back(std::move(computer));
    persist();
    return noContent();
}

ServiceReply ServiceRoutes::control(const ServiceRequest& request) {
    const std::string& path = request.path;
    if (path == "/_control/knobs" && request.method == "POST") {
        auto body = json::parse(request.body);
        if (!body) return error(400, "invalid_request");
        // Rules are collected first and added only when all of them are valid, so one bad rule
        // leaves the knobs as they were.
        std::vector<Knobs::Rule> rules;
        const json::Value* list = body->find("rules");
        if (list && list->asArray()) {
            for (const json::Value& v : *list->asArray()) {
                auto rule = Knobs::ruleFromJSON(v);
                if (!rule) return error(400, "invalid_rule");
                rules.push_back(std::move(*rule));
            }
        } else {
            // Without a "rules" array the body itself is read as a single rule.
            auto rule = Knobs::ruleFromJSON(*body);
            if (!rule) return error(400, "invalid_rule");
            rules.push_back(std::move(*rule));
        }
        for (auto& rule : rules) knobs_.add(std::move(rule));
        return noContent();
    }
    if (path == "/_control/knobs" && request.method == "DELETE") {
        knobs_.clear();
        return noContent();
    }
    if (path == "/_control/requests" && request.method == "GET") return jsonReply(200, json::Value(requests_));
    if (path == "/_control/requests" && request.method == "DELETE") {
        requests_.clear();
        return noContent();
    }
    if (path == "/_control/outbox" && request.method == "GET") return jsonReply(200, json::Value(outbox_));
    if (path == "/_control/google" && request.method == "POST") {
        auto body = json::parse(request.body);
        if (!body || !body->isObject()) return error(400, "invalid_request");
        // Each member is optional, and one that is left out keeps its earlier value. The identity
        // stays in force for later Google sign-ins until it is set again.
        if (auto email = json::readString(body->find("email"))) state_.google.email = *email;
        if (auto outcome = json::readString(body->find("outcome"))) state_.google.outcome = *outcome;
        persist();
        return noContent();
    }
    if (path == "/_control/state" && request.method == "GET") {
        // Everything but the session digests, for tests that look inside.
        json::Value tree = state_.toJSON();
        tree.asObject()->erase("sessions");
        return jsonReply(200, tree);
    }
    return error(404, "not_found");
}

}  // namespace kestrilo::service
