/*
 * Finds and removes accounts, and turns the whole in-memory state into one JSON tree and back.
 * save writes what toJSON builds, and load rebuilds the same members from it. The two agree only
 * through the member names spelled out in both, so a field added to one needs its counterpart in
 * the other or it is lost at the next start. The lookups are linear scans over users, while most
 * other tables are tied to a user by id, which is what removeUser relies on.
 */
#include "tools/account-service/ServiceState.h"

#include <algorithm>

#include "core/json/Fields.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/FileSystem.h"

namespace kestrilo::service {
namespace {

// Keeps an absent text apart from an empty one: absent becomes a default-constructed value, while
// "" stays a string.
json::Value optionalText(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// The pointer leads into the users vector, so it holds only until a user is added or removed. An
// unknown id gives null.
ServiceState::User* ServiceState::user(const std::string& id) {
    auto found = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.id == id; });
    return found == users.end() ? nullptr : &*found;
}

// The comparison is exact, upper and lower case included, so the address has to be spelled as it
// was stored.
ServiceState::User* ServiceState::userByEmail(const std::string& email) {
    auto found = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.email == email; });
    return found == users.end() ? nullptr : &*found;
}

// A user without a Google address matches nothing here, not even an empty text, because an empty
// optional never equals a string.
ServiceState::User* ServiceState::userByGoogle(const std::string& email) {
    auto found = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.googleEmail == email; });
    return found == users.end() ? nullptr : &*found;
}

// The id is still compared after the user is gone, so it must be a string of the caller's own and
// not the id field inside users. Removing an unknown id changes nothing.
void ServiceState::removeUser(const std::string& id) {
    std::erase_if(users, [&](const User& u) { return u.id == id; });
    // Sessions, one-time codes and link tickets hold the user id in their values, so each table is
    // scanned whole; one user may have several entries. Settings and statistics are keyed by the
    // id and need a single erase.
    std::erase_if(sessions, [&](const auto& entry) { return entry.second == id; });
    std::erase_if(googleCodes, [&](const auto& entry) { return entry.second.userId == id; });
    std::erase_if(linkTickets, [&](const auto& entry) { return entry.second == id; });
    settings.erase(id);
    stats.erase(id);
}

json::Value ServiceState::toJSON() const {
    json::Array userList;
    for (const User& u : users)
        userList.push_back(json::makeObject({{"id", u.id},
                                             {"email", u.email},
                                             {"name", optionalText(u.name)},
                                             {"emailVerified", u.emailVerified},
                                             {"googleEmail", optionalText(u.googleEmail)},
                                             {"createdAt", u.createdAt}}));
    json::Object sessionMap;
    // The keys come from a std::map, so they are unique and sorted: append cannot repeat a member,
    // and equal states list them in the same order.
    for (const auto& [digest, id] : sessions) sessionMap.append(digest, id);
    json::Object emailMap;
    // The attempts are stored with the code, so a restart does not give a pending code a fresh
    // count.
    for (const auto& [email, code] : emailCodes)
        emailMap.append(email, json::makeObject({{"code", code.code}, {"attempts", code.attempts}}));
    json::Object googleMap;
    for (const auto& [code, grant] : googleCodes)
        googleMap.append(code, json::makeObject({{"userId", grant.userId}, {"challenge", grant.challenge}}));
    json::Object ticketMap;
    for (const auto& [ticket, id] : linkTickets) ticketMap.append(ticket, id);
    json::Object settingsMap;
    for (const auto& [id, s] : settings)
        settingsMap.append(id, json::makeObject({{"revision", s.revision},
                                                 {"updatedAt", optionalText(s.updatedAt)},
                                                 {"document", s.document ? *s.document : json::Value()}}));
    json::Object statsMap;
    // The outer key is the user id and the list keeps the order of that user's computers.
    for (const auto& [id, computers] : stats) {
        json::Array list;
        for (const Computer& c : computers)
            list.push_back(json::makeObject({{"id", c.id},
                                             {"platform", c.platform},
                                             {"name", c.name},
                                             {"updatedAt", c.updatedAt},
                                             {"stats", c.stats}}));
        statsMap.append(id, std::move(list));
    }
    return json::makeObject({{"users", std::move(userList)},
                             {"sessions", std::move(sessionMap)},
                             {"emailCodes", std::move(emailMap)},
                             {"googleCodes", std::move(googleMap)},
                             {"linkTickets", std::move(ticketMap)},
                             {"settings", std::move(settingsMap)},
                             {"stats", std::move(statsMap)},
                             {"google", json::makeObject({{"email", google.email}, {"outcome", google.outcome}})},
                             {"nextUser", nextUser}});
}

// Never reports a failure: a file that cannot be read, does not parse or holds something other
// than an object gives the default state. Inside a good tree each field falls back on its own, so
// one missing member does not discard the rest.
ServiceState ServiceState::load(const std::filesystem::path& file) {
    ServiceState state;
    auto text = FileSystem::readFile(file);
    if (!text) return state;
    auto tree = json::parse(*text);
    if (!tree || !tree->isObject()) return state;
    const json::Value& v = *tree;
    auto text_ = [](const json::Value& o, const char* key) { return json::readString(o.find(key)).value_or(""); };
    if (const json::Array* list = v.find("users") ? v.find("users")->asArray() : nullptr)
        for (const json::Value& u : *list)
            state.users.push_back(User{text_(u, "id"), text_(u, "email"), json::readString(u.find("name")),
                                       json::readBool(u.find("emailVerified")).value_or(false),
                                       json::readString(u.find("googleEmail")), text_(u, "createdAt")});
    // Skips a member that is absent or not an object, which leaves the matching table empty. The
    // key and value passed to apply belong to the parsed tree, which ends with load, so each
    // callback stores copies.
    auto eachMember = [&](const char* key, auto apply) {
        const json::Value* member = v.find(key);
        if (const json::Object* object = member ? member->asObject() : nullptr)
            for (const json::Member& m : *object) apply(m.key, m.value);
    };
    eachMember("sessions", [&](const std::string& k, const json::Value& m) { state.sessions[k] = json::readString(&m).value_or(""); });
    eachMember("emailCodes", [&](const std::string& k, const json::Value& m) {
        state.emailCodes[k] = EmailCode{text_(m, "code"), static_cast<int>(json::readInt(m.find("attempts")).value_or(0))};
    });
    eachMember("googleCodes", [&](const std::string& k, const json::Value& m) {
        state.googleCodes[k] = GoogleCode{text_(m, "userId"), text_(m, "challenge")};
    });
    eachMember("linkTickets", [&](const std::string& k, const json::Value& m) { state.linkTickets[k] = json::readString(&m).value_or(""); });
    eachMember("settings", [&](const std::string& k, const json::Value& m) {
        Settings s;
        s.revision = json::readInt(m.find("revision")).value_or(0);
        s.updatedAt = json::readString(m.find("updatedAt"));
        // Only an object counts as a document; with anything else the optional stays empty while
        // the revision and date are kept.
        if (const json::Value* d = m.find("document"); d && d->isObject()) s.document = *d;
        state.settings[k] = std::move(s);
    });
    eachMember("stats", [&](const std::string& k, const json::Value& m) {
        // The entry in stats comes into being with the first computer, so a user saved with an
        // empty list has no entry after loading.
        if (const json::Array* list = m.asArray())
            for (const json::Value& c : *list) {
                const json::Value* stats = c.find("stats");
                state.stats[k].push_back(Computer{text_(c, "id"), text_(c, "platform"), text_(c, "name"),
                                                  text_(c, "updatedAt"), stats ? *stats : json::Value()});
            }
    });
    // The fallbacks are the values GoogleIdentity starts with, so a file naming only the outcome
    // keeps the default address.
    if (const json::Value* g = v.find("google")) {
        state.google.email = json::readString(g->find("email")).value_or(state.google.email);
        state.google.outcome = json::readString(g->find("outcome")).value_or(state.google.outcome);
    }
    // Without a stored counter, numbering goes on after the users just read: three users give 4,
    // none gives 1.
    state.nextUser = json::readInt(v.find("nextUser")).value_or(static_cast<std::int64_t>(state.users.size()) + 1);
    return state;
}

// The text is made before the disk is touched, so a state that cannot be written as JSON leaves
// the old file as it was. Mode 0600 keeps the pending codes in it readable by the owner alone.
// False does not tell which of the three steps failed.
bool ServiceState::save(const std::filesystem::path& file) const {
    auto text = json::write(toJSON(), json::Layout::Pretty);
    if (!text) return false;
    if (!FileSystem::createDirectories(file.parent_path())) return false;
    return FileSystem::writeAtomically(file, *text, 0600).has_value();
}

}  // namespace kestrilo::service
