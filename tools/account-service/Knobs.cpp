/*
 * Turns JSON into rules that replace or slow the service's answers, and picks the rule for a
 * request. ruleFromJSON() builds a whole rule or refuses it; nothing takes effect until add()
 * stores it. take() walks the stored rules in the order they were added, so an earlier broad rule
 * hides later ones for as long as it lasts.
 */
#include "tools/account-service/Knobs.h"

#include <algorithm>
#include <string>

#include "core/json/Fields.h"
#include "core/json/Writer.h"

namespace kestrilo::service {

std::optional<Knobs::Rule> Knobs::ruleFromJSON(const json::Value& v) {
    if (!v.isObject()) return std::nullopt;
    Rule rule;
    rule.method = json::readString(v.find("method"));
    rule.path = json::readString(v.find("path")).value_or("*");
    rule.times = json::readInt(v.find("times"));
    if (auto status = json::readInt(v.find("status"))) {
        if (*status < 100 || *status > 599) return std::nullopt;
        rule.status = static_cast<int>(*status);
    }
    if (const json::Value* headers = v.find("headers"); headers && headers->asObject())
        for (const json::Member& m : *headers->asObject())
            if (auto text = json::readString(&m.value)) rule.headers.emplace_back(m.key, *text);
    if (auto body = json::readString(v.find("body"))) rule.body = *body;
    if (const json::Value* body = v.find("json")) {
        auto text = json::write(*body, json::Layout::Compact);
        if (!text) return std::nullopt;
        rule.body = *text;
        const auto pad = json::readInt(v.find("padBytes")).value_or(0);
        // The size test leaves out "{}", where the added comma would have no member before it.
        // With {"a":1} and padBytes 3 the closing brace is dropped and the text becomes
        // {"a":1,"padding":"xxx"}.
        if (pad > 0 && body->isObject() && rule.body.size() > 2) {
            // 64 MiB at most: the service's own memory stays bounded.
            const auto bytes = static_cast<std::size_t>(std::min<std::int64_t>(pad, 64 << 20));
            rule.body.pop_back();
            rule.body += R"(,"padding":")" + std::string(bytes, 'x') + "\"}";
        }
        rule.headers.emplace_back("Content-Type", "application/json");
    }
    rule.delayMs = json::readInt(v.find("delayMs")).value_or(0);
    rule.hang = json::readBool(v.find("hang")).value_or(false);
    return rule;
}

std::optional<Knobs::Effect> Knobs::take(const ServiceRequest& request) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        Rule& rule = *it;
        if (rule.method && *rule.method != request.method) continue;
        bool matches = rule.path.ends_with("*") ? request.path.starts_with(rule.path.substr(0, rule.path.size() - 1))
                                                : request.path == rule.path;
        if (!matches) continue;
        Effect effect;
        effect.delayMs = rule.delayMs;
        effect.hang = rule.hang;
        if (rule.status) effect.reply = ServiceReply{*rule.status, rule.headers, rule.body};
        // The effect already holds its own copies, since erasing destroys the rule. With times 2
        // the first match leaves 1 and the second erases; without times the rule stays until
        // clear().
        if (rule.times && --*rule.times <= 0) rules_.erase(it);
        return effect;
    }
    return std::nullopt;
}

}  // namespace kestrilo::service
