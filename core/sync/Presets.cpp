/*
 * Reads a table of actions with their Windows and Mac shortcuts from JSON, writes it back in the
 * same shape, and finds entries by id or by key combination. load passes the file's bytes to
 * fromData and turns a failure of either step into a logged, empty table. The lookups return
 * pointers into actions, so a result must not outlive the table or a change to that list.
 */
#include "core/sync/Presets.h"

#include <fmt/format.h>

#include "core/json/Fields.h"
#include "core/json/Parser.h"
#include "core/model/KeyCombo.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"

namespace kestrilo {

json::Value Presets::Shortcut::toJSON() const {
    json::Object o;
    o.append("combo", combo);
    o.append("label", label);
    return o;
}

json::Value Presets::Action::toJSON() const {
    json::Object o;
    o.append("id", id);
    // A missing shortcut is left out rather than written as null; readShortcut takes either as
    // none.
    if (windows) o.append("windows", windows->toJSON());
    if (mac) o.append("mac", mac->toJSON());
    return o;
}

json::Value Presets::toJSON() const {
    json::Object o;
    o.append("actions", json::arrayOf(actions));
    return o;
}

namespace {

// A shortcut needs both of its strings; anything less is no shortcut.
std::optional<Presets::Shortcut> readShortcut(const json::Value* v) {
    if (!v || !v->isObject()) return std::nullopt;
    auto combo = json::readString(v->find("combo"));
    auto label = json::readString(v->find("label"));
    if (!combo || !label) return std::nullopt;
    return Presets::Shortcut{std::move(*combo), std::move(*label)};
}

}  // namespace

std::optional<Presets> Presets::fromData(std::string_view bytes) {
    auto tree = json::parse(bytes);
    if (!tree || !tree->isObject()) return std::nullopt;
    const json::Value* list = tree->find("actions");
    // No list means an empty table, but a list of another kind rejects the whole document.
    if (!list || list->isNull()) return Presets();
    if (!list->isArray()) return std::nullopt;
    Presets table;
    for (const json::Value& element : *list->asArray()) {
        // Nulls and entries without an id are skipped, while any other non-object fails the table:
        // [null, {"id":"a"}] gives one action, [3] gives nothing.
        if (element.isNull()) continue;
        if (!element.isObject()) return std::nullopt;
        Action action;
        action.id = json::readString(element.find("id")).value_or("");
        if (action.id.empty()) continue;
        action.windows = readShortcut(element.find("windows"));
        action.mac = readShortcut(element.find("mac"));
        table.actions.push_back(std::move(action));
    }
    return table;
}

Presets Presets::load(const std::filesystem::path& path) {
    auto bytes = FileSystem::readFile(path);
    std::optional<Presets> table = bytes ? fromData(*bytes) : std::nullopt;
    if (!table) {
        Diag::log([&] { return fmt::format("sync: NO PRESETS at {}", path.string()); });
        return Presets();
    }
    return std::move(*table);
}

const Presets::Action* Presets::action(std::string_view id) const {
    for (const Action& a : actions)
        if (a.id == id) return &a;
    return nullptr;
}

const Presets::Action* Presets::matching(std::string_view combo, std::optional<std::string_view> label,
                                         std::string_view platform) const {
    const bool mac = platform == "mac";
    if (!mac && platform != "windows") return nullptr;
    const auto wanted = KeyCombo::parse(combo);
    if (!wanted) return nullptr;
    const Action* first = nullptr;
    for (const Action& a : actions) {
        const std::optional<Shortcut>& shortcut = mac ? a.mac : a.windows;
        // Combos are compared parsed, so different spellings that parse alike match; an entry
        // whose combo does not parse cannot equal wanted, which holds a value here.
        if (!shortcut || KeyCombo::parse(shortcut->combo) != wanted) continue;
        // An equal label wins even after earlier combo matches. With entries labelled A and B on
        // one combo, label B gives the second; label C or no label gives the first.
        if (label && shortcut->label == *label) return &a;
        if (!first) first = &a;
    }
    return first;
}

}  // namespace kestrilo
