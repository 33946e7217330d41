/*
 * Builds configured actions, derives the title shown for them and converts them to and from JSON.
 * Reading is lenient: a bad field costs only that field, so the title has a fallback word for a
 * kind whose own field is absent.
 */
#include "core/model/GestureAction.h"

#include "core/json/Fields.h"
#include "core/text/Text.h"

namespace kestrilo {

GestureAction GestureAction::keys(std::string combo, std::optional<std::string> label) {
    GestureAction a;
    a.type = ActionType::keys;
    a.combo = std::move(combo);
    a.label = std::move(label);
    return a;
}

GestureAction GestureAction::mouse(std::string button) {
    GestureAction a;
    a.type = ActionType::mouse;
    a.button = std::move(button);
    return a;
}

std::string GestureAction::title() const {
    // An empty label counts as no label, so clearing it brings the derived title back.
    if (label && !label->empty()) return *label;
    switch (type) {
        case ActionType::none: return "Nothing";
        case ActionType::keys: return combo.value_or("Shortcut");
        case ActionType::mouse: return button.value_or("Mouse");
        case ActionType::run: {
            if (!path) return "Program";
            // Both separators count, whatever the platform: a Windows path names its program too.
            auto pieces = text::split(*path, "/\\", text::EmptyPieces::Drop);
            // Dropping empty pieces makes a trailing separator harmless: "/Apps/Tool.app/" gives
            // "Tool.app". A path of separators alone leaves no piece, and back() may not be called
            // then.
            return pieces.empty() ? "Program" : std::string(pieces.back());
        }
    }
    return "Nothing";
}

json::Value GestureAction::toJSON() const {
    json::Object o;
    o.append("type", std::string(rawValue(type)));
    o.append("combo", json::orNull(combo));
    o.append("button", json::orNull(button));
    o.append("path", json::orNull(path));
    o.append("args", json::orNull(args));
    o.append("label", json::orNull(label));
    return o;
}

json::Result<GestureAction> GestureAction::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("an action must be an object");
    GestureAction a;
    // An absent or unknown type becomes none, yet the fields below are still read and written out
    // again.
    if (const json::Value* t = v.find("type")) a.type = decodeActionType(*t).value_or(ActionType::none);
    a.combo = json::readString(v.find("combo"));
    a.button = json::readString(v.find("button"));
    a.path = json::readString(v.find("path"));
    a.args = json::readString(v.find("args"));
    a.label = json::readString(v.find("label"));
    return a;
}

}  // namespace kestrilo
