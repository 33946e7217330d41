#pragma once
// What one gesture button does: its trigger key name, five fixed slots and
// the two-stroke shapes by result name.

#include <map>
#include <string>

#include "core/model/GestureResult.h"
#include "core/json/Value.h"
#include "core/model/GestureAction.h"

namespace kestrilo {

struct ButtonConfig {
    std::string trigger = "F13";
    GestureAction tap;
    GestureAction up;
    GestureAction down;
    GestureAction left;
    GestureAction right;
    std::map<std::string, GestureAction> shapes;  // keyed by the shape's result text

    // The action bound to a result. The five single results read their
    // fields, never `shapes`; a shape without a member gives the empty action.
    [[nodiscard]] GestureAction action(GestureResult result) const;
    // Binds an action. For a shape, an action of type none removes the member,
    // so `shapes` never gains a none member this way.
    void set(GestureResult result, GestureAction action);

    // The seven keys in order; each action with all six of its keys.
    [[nodiscard]] json::Value toJSON() const;
    // Fails only when `v` is not an object.
    static json::Result<ButtonConfig> fromJSON(const json::Value& v);

    friend bool operator==(const ButtonConfig&, const ButtonConfig&) = default;
};

}  // namespace kestrilo
