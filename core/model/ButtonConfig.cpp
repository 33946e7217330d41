/*
 * Maps gesture results to actions and converts one button to and from JSON. Five results have
 * fields of their own; the others share the `shapes` map under their rawValue text, and action and
 * set must agree on that split and key.
 */
#include "core/model/ButtonConfig.h"

#include "core/json/Fields.h"

namespace kestrilo {

// Returns a copy, so changing it does not alter the button; use set for that.
GestureAction ButtonConfig::action(GestureResult result) const {
    switch (result) {
        case GestureResult::tap: return tap;
        case GestureResult::up: return up;
        case GestureResult::down: return down;
        case GestureResult::left: return left;
        case GestureResult::right: return right;
        default: break;
    }
    auto it = shapes.find(std::string(rawValue(result)));
    return it == shapes.end() ? GestureAction{} : it->second;
}

void ButtonConfig::set(GestureResult result, GestureAction action) {
    switch (result) {
        // A fixed slot stores even a none action, because there is no map member to remove.
        case GestureResult::tap: tap = std::move(action); return;
        case GestureResult::up: up = std::move(action); return;
        case GestureResult::down: down = std::move(action); return;
        case GestureResult::left: left = std::move(action); return;
        case GestureResult::right: right = std::move(action); return;
        default: break;
    }
    const std::string name(rawValue(result));
    // Erasing a name that is not in the map does nothing, so clearing an unbound shape is
    // harmless.
    if (action.type == ActionType::none)
        shapes.erase(name);
    else
        shapes.insert_or_assign(name, std::move(action));
}

json::Value ButtonConfig::toJSON() const {
    json::Object o;
    o.append("trigger", trigger);
    o.append("tap", tap.toJSON());
    o.append("up", up.toJSON());
    o.append("down", down.toJSON());
    o.append("left", left.toJSON());
    o.append("right", right.toJSON());
    o.append("shapes", json::objectOf(shapes));
    return o;
}

namespace {

// A missing or non-object slot becomes the empty action. The object check has to stay: the result
// of fromJSON is dereferenced without a test, which relies on it succeeding for an object.
GestureAction readSlot(const json::Value* v) {
    if (!v || !v->isObject()) return GestureAction{};
    return *GestureAction::fromJSON(*v);
}

}  // namespace

json::Result<ButtonConfig> ButtonConfig::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a button must be an object");
    ButtonConfig b;
    // Same fallback as the field's initializer in the header; keep the two equal.
    b.trigger = json::readString(v.find("trigger")).value_or("F13");
    b.tap = readSlot(v.find("tap"));
    b.up = readSlot(v.find("up"));
    b.down = readSlot(v.find("down"));
    b.left = readSlot(v.find("left"));
    b.right = readSlot(v.find("right"));
    // If the map as a whole cannot be read, the button has no shapes but keeps its trigger and
    // slots.
    b.shapes = json::readMap<GestureAction>(v.find("shapes"), GestureAction::fromJSON)
                   .value_or(std::map<std::string, GestureAction>{});
    return b;
}

}  // namespace kestrilo
