#pragma once
// What a test or a developer told the local account service to do instead
// of answering normally: a status and body of its choice (401, 429 with a
// Retry-After, 500 with a text body...), a delay before answering, or no
// answer at all. Each rule matches a method and a path (or, ending in "*", a
// path prefix) and may hold for a number of requests only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/Value.h"
#include "tools/account-service/ServiceRequest.h"

namespace kestrilo::service {

class Knobs {
public:
    struct Rule {
        std::optional<std::string> method;
        std::string path = "*";
        std::optional<std::int64_t> times;
        std::optional<int> status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::int64_t delayMs = 0;
        bool hang = false;
    };
    struct Effect {
        std::int64_t delayMs = 0;
        bool hang = false;
        std::optional<ServiceReply> reply;
    };

    // A rule from its JSON form: {"method", "path", "times", "status",
    // "headers": {...}, "body": text or "json": any, "padBytes", "delayMs",
    // "hang"}. "padBytes" gives a "json" object reply one more member,
    // "padding", a text of that many letters: a reply larger than any
    // request the service takes.
    static std::optional<Rule> ruleFromJSON(const json::Value& v);

    void add(Rule rule) { rules_.push_back(std::move(rule)); }
    void clear() { rules_.clear(); }
    // The first rule that matches, counted down; nothing when none does.
    std::optional<Effect> take(const ServiceRequest& request);

private:
    std::vector<Rule> rules_;
};

}  // namespace kestrilo::service
