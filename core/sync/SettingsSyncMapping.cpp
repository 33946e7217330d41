// Settings into the sync document and back, and the table of local slots
// shown in place of bindings this edition cannot perform.

#include <set>

#include "core/model/DeviceSettings.h"
#include "core/model/KnownMouse.h"
#include "core/store/SettingsStore.h"
#include "core/sync/JSONMembers.h"
#include "core/sync/SettingsSync.h"

namespace kestrilo::SettingsSync {

namespace {

// A record's JSON form as a tree, without the nulls of its unset fields.
template <class Record>
JSONValue treeOf(const Record& record) {
    return JSONValue::encoding(record).withoutNulls();
}

// Walks the models of both sides. A local device gives its modelled members, plus the unmodelled
// ones of the base entry. A model that is only in the base keeps just the unmodelled ones: {"dpi":
// 1600, "x": 1} becomes {"x": 1}, and {"dpi": 1600} alone disappears, which is how a device
// removed here leaves the document.
JSONValue::Object extractedDevices(const AppSettings& settings, const JSONValue::Object& baseDevices) {
    std::set<std::string> models;
    for (const auto& [model, entry] : baseDevices) models.insert(model);
    for (const auto& [model, device] : settings.devices) models.insert(model);
    JSONValue::Object out;
    for (const std::string& model : models) {
        auto local = settings.devices.find(model);
        JSONValue value = local != settings.devices.end() ? treeOf(local->second) : JSONValue(JSONValue::Object{});
        auto kept = unknown(value, JSONMembers::optional(baseDevices, model), deviceKeys());
        // An entry with no members says nothing, so it is left out, also for a local device with
        // no field set.
        if (kept && kept->object() && !kept->object()->empty()) out.emplace(model, std::move(*kept));
    }
    return out;
}

// Begins with the base's mice, so those this computer has not seen stay in the document.
JSONValue::Object extractedMice(const AppSettings& settings, JSONValue::Object mice) {
    for (const auto& [model, mouse] : settings.knownMice) {
        const auto base = JSONMembers::optional(mice, model);
        // The base stands in the place of newest()'s local side and so wins a tie: with "lastSeen"
        // 100 in both, the base record stays, with 101 here the own record replaces it. unknown()
        // then gives back the base's unmodelled members, which the own record does not have.
        auto value = unknown(newest(base, treeOf(mouse)), base, knownMouseKeys());
        if (value)
            mice.insert_or_assign(model, std::move(*value));
        else
            mice.erase(model);
    }
    return mice;
}

// A base slot stays while it still means what this computer shows: one this
// edition performs as the local action, or a foreign one whose kept stand-in
// is still the local action.
bool baseSlotStays(const JSONValue& base, const JSONValue& fresh, const JSONValue* keptSlot) {
    // The base slot may be written differently and still mean the same, such as a Windows
    // combination that converts to the local one. Keeping it as written matters because merge()
    // compares slots by value and would take a rewritten one for a change made here.
    if (auto performed = action(base)) return slot(*performed, platform) == fresh;
    return keptSlot && *keptSlot == fresh;
}

// Works on top of the base table: buttons that do not exist here, and members of a button that are
// not among the 17 directions, pass through unchanged.
JSONValue::Object extractedGestures(const AppSettings& settings, JSONValue::Object table, const Gestures& keptTable) {
    for (const auto& [id, config] : settings.buttons) {
        JSONValue::Object button = JSONMembers::objectOrEmpty(table, id);
        auto keptButton = keptTable.find(id);
        for (const Direction& d : directions()) {
            const std::string name(d.name);
            JSONValue fresh = slot(config.action(d.result), platform);
            const JSONValue* base = JSONMembers::member(button, name);
            const JSONValue* keptSlot = nullptr;
            if (keptButton != keptTable.end()) {
                auto entry = keptButton->second.find(name);
                if (entry != keptButton->second.end()) keptSlot = &entry->second;
            }
            if (base && baseSlotStays(*base, fresh, keptSlot)) continue;
            button.insert_or_assign(name, std::move(fresh));
        }
        table.insert_or_assign(id, std::move(button));
    }
    return table;
}

}  // namespace

// The base is migrated first, so that buttons of an old document are already slots when the local
// actions are compared with them. With no base, the document holds just what is written below.
SyncDocument extract(const AppSettings& settings, const std::optional<SyncDocument>& base, const Gestures& keptTable) {
    JSONValue::Object root = base ? migrated(*base).root : JSONValue::Object{};
    root.insert_or_assign("schemaVersion", schemaVersion);

    JSONValue::Object shared = JSONMembers::objectOrEmpty(root, "shared");
    shared.insert_or_assign("gestureDistanceMm", settings.gestureDistanceMm);
    shared.insert_or_assign("freezeCursor", settings.freezeCursor);
    shared.insert_or_assign("fireWhileHolding", settings.fireWhileHolding);
    shared.insert_or_assign("pauseInGames", settings.pauseInGames);
    shared.insert_or_assign("pauseInFullscreen", settings.pauseInFullscreen);
    shared.insert_or_assign("colorway", settings.colorway);
    shared.insert_or_assign("devices", extractedDevices(settings, JSONMembers::objectOrEmpty(shared, "devices")));
    shared.insert_or_assign("knownMice", extractedMice(settings, JSONMembers::objectOrEmpty(shared, "knownMice")));
    shared.insert_or_assign("gestures",
                            extractedGestures(settings, JSONMembers::objectOrEmpty(shared, "gestures"), keptTable));
    root.insert_or_assign("shared", std::move(shared));

    JSONValue::Object platforms = JSONMembers::objectOrEmpty(root, "platforms");
    JSONValue::Object mac = JSONMembers::objectOrEmpty(platforms, platform);
    // migrated() removes "buttons" only when it is an object; this also drops one of another type.
    mac.erase("buttons");
    JSONValue::Object triggers;
    // The trigger table is built anew and not laid over the base, so triggers of buttons that do
    // not exist here are not carried, unlike their gestures.
    for (const auto& [id, config] : settings.buttons) triggers.emplace(id, config.trigger);
    mac.insert_or_assign("triggers", std::move(triggers));
    JSONValue::Array games(settings.games.begin(), settings.games.end());
    // An empty list is written as an empty array. apply() clears the games for an array but leaves
    // them alone when the member is missing, so this is how an emptied list travels.
    mac.insert_or_assign("games", std::move(games));
    platforms.insert_or_assign(std::string(platform), std::move(mac));
    root.insert_or_assign("platforms", std::move(platforms));

    return SyncDocument(std::move(root)).withoutNulls();
}

namespace {

// A missing member or one of another type leaves the field as it was. The conversion follows the
// field's type: bool, double, and text for the rest. Values are taken over as they come, before
// apply() normalizes the whole result.
template <class Field>
void applyScalar(const JSONValue::Object& shared, std::string_view key, Field& field) {
    const JSONValue* v = JSONMembers::member(shared, key);
    if (!v) return;
    if constexpr (std::is_same_v<Field, bool>) {
        if (auto b = v->boolean()) field = *b;
    } else if constexpr (std::is_same_v<Field, double>) {
        if (auto n = v->number()) field = *n;
    } else {
        if (const std::string* s = v->string()) field = *s;
    }
}

// The entries of a table that decode as `Record`; entries that are not objects are dropped.
template <class Record>
std::map<std::string, Record> decodedEntries(const JSONValue::Object& table) {
    std::map<std::string, Record> out;
    for (const auto& [key, value] : table) {
        if (!value.object()) continue;
        if (auto record = value.template decode<Record>()) out.emplace(key, std::move(*record));
    }
    return out;
}

// Changes existing buttons only. A button the document alone knows is skipped, and a direction
// without a slot keeps its local action.
void applyGestures(const SyncDocument& document, AppSettings& settings) {
    for (const auto& [id, slots] : gestures(document)) {
        auto button = settings.buttons.find(id);
        if (button == settings.buttons.end()) continue;
        for (const Direction& d : directions()) {
            auto s = slots.find(std::string(d.name));
            if (s == slots.end()) continue;
            auto performed = action(s->second);
            if (!performed) continue;  // foreign: the local action stays
            // The same binding keeps its own label and spelling here.
            if (slot(*performed, platform) == slot(button->second.action(d.result), platform)) continue;
            // Reached only when the two slots differ. If both are {"preset": "copy"}, the local
            // action has been left alone above, with the label it had.
            button->second.set(d.result, std::move(*performed));
        }
    }
}

}  // namespace

// Starts from a copy of the local settings and overwrites what the document states, so each part
// that is missing or mistyped keeps its local value.
AppSettings apply(const SyncDocument& incoming, const AppSettings& settings) {
    const SyncDocument document = migrated(incoming);
    const JSONValue::Object shared = JSONMembers::objectOrEmpty(document.root, "shared");
    AppSettings result = settings;

    applyScalar(shared, "gestureDistanceMm", result.gestureDistanceMm);
    applyScalar(shared, "freezeCursor", result.freezeCursor);
    applyScalar(shared, "fireWhileHolding", result.fireWhileHolding);
    applyScalar(shared, "pauseInGames", result.pauseInGames);
    applyScalar(shared, "pauseInFullscreen", result.pauseInFullscreen);
    applyScalar(shared, "colorway", result.colorway);

    // The device table is replaced whole: an empty object removes all local entries, while a
    // missing "devices" keeps them. Known mice are instead combined with the local ones.
    if (const JSONValue::Object* devices = JSONMembers::object(shared, "devices"))
        result.devices = decodedEntries<DeviceSettings>(*devices);
    if (const JSONValue::Object* mice = JSONMembers::object(shared, "knownMice"))
        result.knownMice = KnownMouse::merged(result.knownMice, decodedEntries<KnownMouse>(*mice));

    applyGestures(document, result);

    const JSONValue::Object* platforms = JSONMembers::object(document.root, "platforms");
    const JSONValue::Object* mac = platforms ? JSONMembers::object(*platforms, platform) : nullptr;
    if (const JSONValue::Object* triggers = mac ? JSONMembers::object(*mac, "triggers") : nullptr) {
        for (const auto& [id, value] : *triggers) {
            auto button = result.buttons.find(id);
            if (button != result.buttons.end() && value.string()) button->second.trigger = *value.string();
        }
    }
    // The list is replaced, not extended, and elements that are not text are skipped.
    if (const JSONValue* games = mac ? JSONMembers::member(*mac, "games") : nullptr; games && games->array()) {
        result.games.clear();
        for (const JSONValue& game : *games->array())
            if (game.string()) result.games.push_back(*game.string());
    }
    // Normalizing comes last, so that it sees the document's values together with the local ones
    // that stayed.
    return SettingsStore::normalize(std::move(result));
}

// The result is what extract() later needs as its kept table, so `settings` has to hold the
// actions that are shown in place of the foreign slots. `merged` is read without migration and
// must already have the schema-2 shape, as the result of merge() does.
Gestures kept(const SyncDocument& incoming, const AppSettings& settings, const std::optional<SyncDocument>& merged) {
    const std::optional<Gestures> survivors = merged ? std::optional<Gestures>(gestures(*merged)) : std::nullopt;
    Gestures out;
    for (const auto& [id, slots] : gestures(migrated(incoming))) {
        auto button = settings.buttons.find(id);
        if (button == settings.buttons.end()) continue;
        Slots entries;
        for (const Direction& d : directions()) {
            const std::string name(d.name);
            auto s = slots.find(name);
            if (s == slots.end() || action(s->second)) continue;
            if (survivors) {
                auto survivor = survivors->find(id);
                if (survivor == survivors->end()) continue;
                auto same = survivor->second.find(name);
                if (same == survivor->second.end() || !(same->second == s->second)) continue;
            }
            entries.emplace(name, slot(button->second.action(d.result), platform));
        }
        if (!entries.empty()) out.emplace(id, std::move(entries));
    }
    return out;
}

}  // namespace kestrilo::SettingsSync
