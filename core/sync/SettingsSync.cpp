// The static tables, the slot forms of actions and the upgrade of schema-1
// documents. The merge and the mapping of settings live beside this file.

#include "core/sync/SettingsSync.h"

#include <atomic>

#include "core/gesture/GestureShapes.h"
#include "core/model/ButtonConfig.h"
#include "core/model/KeyCombo.h"
#include "core/sync/JSONMembers.h"

namespace kestrilo::SettingsSync {

namespace {

// Written once at start-up and read by sync tasks on other threads; the
// atomic makes a late store (tests, a second start-up path) harmless too.
std::atomic<std::shared_ptr<const Presets>>& presetTable() {
    // The table starts as an empty Presets rather than a null pointer, so slot() and action() can
    // dereference presets() before setPresets() has run. With the empty table no combination
    // becomes a preset, and each preset slot read is foreign.
    static std::atomic<std::shared_ptr<const Presets>> table{std::make_shared<const Presets>()};
    return table;
}

}  // namespace

// The caller shares ownership of one snapshot. It keeps reading the same table even if
// setPresets() stores another meanwhile, so pointers into the table stay good for as long as the
// caller holds the result.
std::shared_ptr<const Presets> presets() { return presetTable().load(); }

void setPresets(Presets table) { presetTable().store(std::make_shared<const Presets>(std::move(table))); }

// The names are the member names of a button's slot table in the document, so a changed rawValue
// text would no longer find slots already written. Each name is a view: the text behind it has to
// outlive this static table.
const std::array<Direction, 17>& directions() {
    static const std::array<Direction, 17> table = [] {
        std::array<Direction, 17> out{};
        std::size_t i = 0;
        for (GestureResult r : {GestureResult::tap, GestureResult::up, GestureResult::down, GestureResult::left,
                                GestureResult::right})
            out[i++] = {rawValue(r), r};
        // The five plain results fill indexes 0 to 4 and the twelve shapes 5 to 16. Nothing checks
        // `i` against the array's size, so a longer shape list needs a larger array here and in
        // the header.
        for (GestureResult r : GestureShapes::all) out[i++] = {rawValue(r), r};
        return out;
    }();
    return table;
}

// unknown() takes the members listed here from the chosen entry and all others from the remote or
// base entry. A device field missing from this set would lose its local value as soon as the other
// side has an entry for that model.
const KeySet& deviceKeys() {
    static const KeySet keys{"dpi", "reportRateHz", "smartShift", "invertScroll", "invertThumbWheel"};
    return keys;
}

const KeySet& knownMouseKeys() {
    static const KeySet keys{"model", "buttons", "lastSeen", "battery", "state"};
    return keys;
}

// merge() and units() use this map to tell which "shared" members are split into one unit per
// model, and merge() takes from it the key set for carrying unmodelled members.
const std::map<std::string, KeySet, std::less<>>& mouseTables() {
    static const std::map<std::string, KeySet, std::less<>> tables{{"devices", deviceKeys()},
                                                                   {"knownMice", knownMouseKeys()}};
    return tables;
}

// Slots also serve as the measure of equality: extract(), apply() and kept() work with slots
// instead of actions, so whatever is left out or normalized here does not count as a difference.
JSONValue slot(const GestureAction& action, std::string_view os) {
    JSONValue::Object o;
    switch (action.type) {
        case ActionType::none: o.emplace("none", true); break;
        case ActionType::keys: {
            // `preset` below points into this table, so the shared pointer is held until its id
            // has been copied into the slot.
            const auto table = presets();
            const std::optional<std::string_view> label =
                action.label ? std::optional<std::string_view>(*action.label) : std::nullopt;
            if (action.combo) {
                // A preset is preferred to the written combination because it lets the other
                // platform use its own shortcut. If a preset "copy" has Cmd+C on "mac", an action
                // with that combination becomes {"preset": "copy"}, and its own label is not
                // stored.
                if (const Presets::Action* preset = table->matching(*action.combo, label, os)) {
                    o.emplace("preset", preset->id);
                    break;
                }
            }
            // The combination is put in canonical form since slots are compared by value; two
            // spellings of one shortcut could otherwise pass for a change.
            o.emplace("keys", KeyCombo::canonical(action.combo.value_or("")));
            o.emplace("os", std::string(os));
            // An empty label is left out just like an unset one, so that both give equal slots.
            if (action.label && !action.label->empty()) o.emplace("label", *action.label);
            break;
        }
        case ActionType::mouse: o.emplace("mouse", action.button.value_or("")); break;
        case ActionType::run: {
            JSONValue::Object program;
            if (action.path) program.emplace("path", *action.path);
            if (action.args && !action.args->empty()) program.emplace("args", *action.args);
            if (action.label && !action.label->empty()) program.emplace("label", *action.label);
            // The object is stored even when it is empty, because action() recognizes this form by
            // its "program" member.
            o.emplace("program", std::move(program));
            o.emplace("os", std::string(os));
            break;
        }
    }
    return o;
}

namespace {

std::optional<std::string> optionalString(const JSONValue::Object& o, std::string_view key) {
    const std::string* s = JSONMembers::string(o, key);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

// The reverse of slot() for what this edition can perform, though not an exact one: a preset
// brings its own label and spelling. Callers therefore turn the result back into a slot before
// they compare it with a local action.
std::optional<GestureAction> action(const JSONValue& slotValue) {
    const JSONValue::Object* o = slotValue.object();
    if (!o) return std::nullopt;
    // The first form whose key has the type it needs decides, even when it
    // gives nothing; a key of another type is passed over.
    if (const std::string* id = JSONMembers::string(*o, "preset")) {
        const auto table = presets();
        const Presets::Action* preset = table->action(*id);
        // An id the table does not hold, or a preset with no shortcut here, makes the slot
        // foreign. The same document can thus give more actions once a fuller table is stored.
        if (!preset || !preset->mac) return std::nullopt;
        return GestureAction::keys(preset->mac->combo, preset->mac->label);
    }
    if (const std::string* keys = JSONMembers::string(*o, "keys")) {
        const std::string* os = JSONMembers::string(*o, "os");
        auto label = optionalString(*o, "label");
        if (os && *os == "mac") return GestureAction::keys(*keys, std::move(label));
        if (os && *os == "windows") {
            // A Windows combination is performed in its converted form; one that has no conversion
            // is foreign. A missing "os" is foreign too, since nothing says how to read the keys.
            auto converted = KeyCombo::fromWindows(*keys);
            if (!converted) return std::nullopt;
            return GestureAction::keys(std::move(*converted), std::move(label));
        }
        return std::nullopt;
    }
    if (const std::string* button = JSONMembers::string(*o, "mouse")) return GestureAction::mouse(*button);
    if (const JSONValue::Object* program = JSONMembers::object(*o, "program")) {
        const std::string* os = JSONMembers::string(*o, "os");
        // A program is tied to the platform it was written on and has no conversion, unlike a key
        // combination.
        if (!os || *os != "mac") return std::nullopt;
        GestureAction run;
        run.type = ActionType::run;
        run.path = optionalString(*program, "path");
        run.args = optionalString(*program, "args");
        run.label = optionalString(*program, "label");
        return run;
    }
    if (const JSONValue* none = JSONMembers::member(*o, "none")) {
        // {"none": false} is foreign and does not clear the binding, so apply() leaves the local
        // action in place.
        if (none->boolean() != std::optional<bool>(true)) return std::nullopt;
        return GestureAction{};
    }
    return std::nullopt;
}

Gestures gestures(const SyncDocument& document) {
    Gestures out;
    const JSONValue::Object* shared = JSONMembers::object(document.root, "shared");
    const JSONValue::Object* table = shared ? JSONMembers::object(*shared, "gestures") : nullptr;
    if (!table) return out;
    for (const auto& [button, value] : *table)
        if (const JSONValue::Object* slots = value.object()) out.emplace(button, Slots(slots->begin(), slots->end()));
    return out;
}

namespace {

// Schema-1 buttons by id, decoded tolerantly; members that are not objects are dropped.
std::map<std::string, ButtonConfig> decodedButtons(const JSONValue::Object& buttons) {
    std::map<std::string, ButtonConfig> out;
    for (const auto& [id, value] : buttons) {
        if (!value.object()) continue;
        if (auto config = value.decode<ButtonConfig>()) out.emplace(id, std::move(*config));
    }
    return out;
}

}  // namespace

// A second call changes nothing more: "gestures" is then present and the mac entry has no
// "buttons" object left. The callers can therefore pass any document through here without asking
// for its schema.
SyncDocument migrated(const SyncDocument& document) {
    JSONValue::Object root = document.root;
    // `mac`, `windows` and the button pointers point into this copy, so the changes to `root` do
    // not disturb them. The mac entry is replaced in it only after its buttons have been read.
    JSONValue::Object platforms = JSONMembers::objectOrEmpty(root, "platforms");
    const JSONValue::Object* mac = JSONMembers::object(platforms, "mac");
    const JSONValue::Object* macButtons = mac ? JSONMembers::object(*mac, "buttons") : nullptr;
    const JSONValue::Object* windows = JSONMembers::object(platforms, "windows");
    const JSONValue::Object* windowsButtons = windows ? JSONMembers::object(*windows, "buttons") : nullptr;

    // The buttons of this platform win when both are there. The source platform goes into the
    // slots, so a Windows combination is matched against the Windows shortcuts and otherwise
    // stored with "os": "windows".
    const JSONValue::Object* source = macButtons ? macButtons : windowsButtons;
    const std::string_view sourcePlatform = macButtons ? "mac" : "windows";

    JSONValue::Object shared = JSONMembers::objectOrEmpty(root, "shared");
    // The mere presence of "gestures" counts, whatever its type, so a table that is already shared
    // is not overwritten from old buttons.
    if (source && !shared.contains("gestures")) {
        JSONValue::Object table;
        for (const auto& [id, config] : decodedButtons(*source)) {
            JSONValue::Object slots;
            for (const Direction& d : directions())
                slots.emplace(std::string(d.name), slot(config.action(d.result), sourcePlatform));
            table.emplace(id, std::move(slots));
        }
        shared.insert_or_assign("gestures", std::move(table));
        root.insert_or_assign("shared", std::move(shared));
    }

    // Only the mac entry is reshaped. A Windows entry keeps its "buttons", as other platforms
    // travel whole.
    if (macButtons) {
        JSONValue::Object macEntry = *mac;
        // Existing triggers are kept, but "buttons" goes in either case; if it stayed, each later
        // call would take the document for schema 1 again.
        if (!macEntry.contains("triggers")) {
            JSONValue::Object triggers;
            for (const auto& [id, config] : decodedButtons(*macButtons)) triggers.emplace(id, config.trigger);
            macEntry.emplace("triggers", std::move(triggers));
        }
        macEntry.erase("buttons");
        platforms.insert_or_assign("mac", std::move(macEntry));
        root.insert_or_assign("platforms", std::move(platforms));
    }
    return SyncDocument(std::move(root));
}

}  // namespace kestrilo::SettingsSync
