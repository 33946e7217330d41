#pragma once
// One configured action: what happens when a gesture result of a button is
// recognised. Fields that do not belong to the kind are carried along.

#include <optional>
#include <string>

#include "core/json/Value.h"
#include "core/model/ActionType.h"

namespace kestrilo {

struct GestureAction {
    ActionType type = ActionType::none;
    std::optional<std::string> combo;   // key combination, for keys
    std::optional<std::string> button;  // mouse button or special action, for mouse
    std::optional<std::string> path;    // program, file or address, for run
    std::optional<std::string> args;    // argument text, for run
    std::optional<std::string> label;   // display name chosen by the user

    static GestureAction keys(std::string combo, std::optional<std::string> label = std::nullopt);
    static GestureAction mouse(std::string button);

    // The display title: the label when set, otherwise derived from the kind.
    [[nodiscard]] std::string title() const;

    // All six keys, absent fields as null.
    [[nodiscard]] json::Value toJSON() const;
    // Fails only when `v` is not an object; every other defect falls back per key.
    static json::Result<GestureAction> fromJSON(const json::Value& v);

    friend bool operator==(const GestureAction&, const GestureAction&) = default;
};

}  // namespace kestrilo
