#pragma once
// Everything the local account service remembers, kept as "state.json" in
// the folder it is given: users, sessions (as digests of their tokens, never
// the tokens), pending sign-in codes, and each user's settings and
// statistics.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/Value.h"

namespace kestrilo::service {

struct ServiceState {
    struct User {
        std::string id;
        std::string email;
        std::optional<std::string> name;
        bool emailVerified = false;
        std::optional<std::string> googleEmail;
        std::string createdAt;
    };
    struct EmailCode {
        std::string code;
        int attempts = 0;
    };
    struct GoogleCode {
        std::string userId;
        std::string challenge;
    };
    struct Settings {
        std::int64_t revision = 0;
        std::optional<std::string> updatedAt;
        std::optional<json::Value> document;
    };
    struct Computer {
        std::string id;
        std::string platform;
        std::string name;
        std::string updatedAt;
        json::Value stats;
    };
    // Who the simulated Google consent signs in, and how it ends: "ok",
    // "denied" or "expired".
    struct GoogleIdentity {
        std::string email = "google.user@example.com";
        std::string outcome = "ok";
    };

    std::vector<User> users;
    std::map<std::string, std::string> sessions;  // token digest -> user id
    std::map<std::string, EmailCode> emailCodes;  // e-mail -> pending code
    std::map<std::string, GoogleCode> googleCodes;  // one-time code -> grant
    std::map<std::string, std::string> linkTickets;  // ticket -> user id
    std::map<std::string, Settings> settings;        // user id -> document
    std::map<std::string, std::vector<Computer>> stats;  // user id -> computers
    GoogleIdentity google;
    std::int64_t nextUser = 1;

    User* user(const std::string& id);
    User* userByEmail(const std::string& email);
    User* userByGoogle(const std::string& email);
    void removeUser(const std::string& id);

    [[nodiscard]] json::Value toJSON() const;
    // Reads what toJSON wrote; a missing or unreadable file starts empty.
    static ServiceState load(const std::filesystem::path& file);
    // Atomically; false when the file cannot be written.
    [[nodiscard]] bool save(const std::filesystem::path& file) const;
};

}  // namespace kestrilo::service
