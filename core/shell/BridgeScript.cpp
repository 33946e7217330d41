/*
 * Turns a message into JSON text, wraps it as a call of the page's receive function, and takes the
 * text out again. receiveCall does not check what it wraps; payload does, by testing the form and
 * parsing the inside.
 */
#include "core/shell/BridgeScript.h"

#include "core/json/Parser.h"
#include "core/json/Writer.h"

namespace kestrilo::BridgeScript {

std::optional<std::string> encode(const json::Value& message) {
    auto text = json::write(message, json::Layout::Compact);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string receiveCall(std::string_view json) {
    std::string script;
    script.reserve(receivePrefix.size() + json.size() + receiveSuffix.size());
    script.append(receivePrefix).append(json).append(receiveSuffix);
    return script;
}

std::optional<std::string_view> payload(std::string_view script) {
    if (!script.starts_with(receivePrefix) || !script.ends_with(receiveSuffix)) return std::nullopt;
    // Keeps the unsigned subtraction below from wrapping, should prefix and suffix ever overlap.
    if (script.size() < receivePrefix.size() + receiveSuffix.size()) return std::nullopt;
    const std::string_view inner =
        script.substr(receivePrefix.size(), script.size() - receivePrefix.size() - receiveSuffix.size());
    // Only one JSON object may stand between the parentheses: anything else
    // ("1); fetch(...)//") would be script of its own.
    auto parsed = json::parse(inner);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    // Points into `script`, which must outlive the result.
    return inner;
}

}  // namespace kestrilo::BridgeScript
