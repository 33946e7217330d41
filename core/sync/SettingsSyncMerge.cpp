// The three-way merge of sync documents, unit by unit.

#include <set>

#include "core/sync/JSONMembers.h"
#include "core/sync/SettingsSync.h"

namespace kestrilo::SettingsSync {

namespace {

bool isMouseTable(std::string_view key) { return mouseTables().contains(key); }

void emit(Units& table, Path path, const JSONValue& value) { table.insert_or_assign(std::move(path), value); }

// The depth of the split sets what can conflict: one unit per model in the mouse tables, one per
// direction in the gestures, one per member elsewhere. If one side changes "up" and the other
// "down" on the same button, both changes survive.
void sharedUnits(Units& table, const JSONValue::Object& shared) {
    for (const auto& [key, value] : shared) {
        const JSONValue::Object* inner = value.object();
        if (inner && isMouseTable(key)) {
            // An empty table gives no units at all and so leaves no trace here; document() puts
            // the two mouse tables back.
            for (const auto& [entry, v] : *inner) emit(table, {"shared", key, entry}, v);
        } else if (inner && key == "gestures") {
            for (const auto& [button, slots] : *inner) {
                if (const JSONValue::Object* directions = slots.object()) {
                    for (const auto& [direction, v] : *directions)
                        emit(table, {"shared", key, button, direction}, v);
                } else {
                    // A button whose value is not an object becomes one shorter unit, so that it
                    // still takes part in the merge.
                    emit(table, {"shared", key, button}, slots);
                }
            }
        } else {
            emit(table, {"shared", key}, value);
        }
    }
}

// Triggers are decided button by button, but "games" is a single unit: two lists changed on both
// sides are not combined, one of them wins.
void macUnits(Units& table, const JSONValue::Object& mac) {
    for (const auto& [key, value] : mac) {
        const JSONValue::Object* inner = value.object();
        if (inner && (key == "buttons" || key == "triggers")) {
            for (const auto& [button, v] : *inner) emit(table, {"platforms", "mac", key, button}, v);
        } else {
            emit(table, {"platforms", "mac", key}, value);
        }
    }
}

// Two absent units count as equal. A unit that only the remote has added is thus unchanged here
// and is taken over.
bool sameOrBothAbsent(const std::optional<JSONValue>& a, const std::optional<JSONValue>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

std::optional<JSONValue> at(const Units& table, const Path& path) {
    auto it = table.find(path);
    return it == table.end() ? std::nullopt : std::optional<JSONValue>(it->second);
}

// A known-mouse record's seen time, or a mouse state's time.
double stamp(const JSONValue& record, std::string_view key) {
    const JSONValue::Object* o = record.object();
    const JSONValue* v = o ? JSONMembers::member(*o, key) : nullptr;
    return v && v->number() ? *v->number() : 0;
}

std::optional<JSONValue> stateOf(const JSONValue& record) {
    const JSONValue::Object* o = record.object();
    return o ? JSONMembers::optional(*o, "state") : std::nullopt;
}

}  // namespace

Units units(const std::optional<SyncDocument>& document) {
    Units table;
    if (!document) return table;
    // Nulls go first, so a null member is treated as absent and can act as a deletion in merge().
    const SyncDocument clean = document->withoutNulls();
    for (const auto& [key, value] : clean.root) {
        const JSONValue::Object* inner = value.object();
        if (inner && key == "shared") {
            sharedUnits(table, *inner);
        } else if (inner && key == "platforms") {
            for (const auto& [name, entry] : *inner) {
                if (const JSONValue::Object* mac = entry.object(); mac && name == platform)
                    macUnits(table, *mac);
                else
                    emit(table, {"platforms", name}, entry);
            }
        } else {
            emit(table, {key}, value);
        }
    }
    return table;
}

// Missing levels are created on the way down. An empty path changes nothing.
void set(JSONValue::Object& object, std::span<const std::string> path, JSONValue value) {
    if (path.empty()) return;
    if (path.size() == 1) {
        object.insert_or_assign(path.front(), std::move(value));
        return;
    }
    JSONValue& member = object[path.front()];
    if (!member.object()) member = JSONValue::Object{};
    set(*member.object(), path.subspan(1), std::move(value));
}

SyncDocument document(const Units& table) {
    JSONValue::Object root;
    // In path order, so that of a unit and a longer one running through it
    // (sides that disagree on whether a member is an object) the longer wins.
    for (const auto& [path, value] : table) set(root, path, value);
    auto shared = root.find("shared");
    if (shared != root.end()) {
        if (JSONValue::Object* members = shared->second.object()) {
            // apply() reads an empty "devices" as no devices left and a missing one as no
            // statement, so without this the removal of the last device would not arrive. Tables
            // that already exist are not touched.
            members->try_emplace("devices", JSONValue::Object{});
            members->try_emplace("knownMice", JSONValue::Object{});
        }
    }
    return SyncDocument(std::move(root));
}

std::optional<JSONValue> latest(const std::optional<JSONValue>& first, const std::optional<JSONValue>& second) {
    if (!first || first->isNull()) return second;
    if (!second || second->isNull()) return first;
    return stamp(*second, "at") > stamp(*first, "at") ? second : first;
}

std::optional<JSONValue> newest(const std::optional<JSONValue>& local, const std::optional<JSONValue>& remote) {
    if (!local) return remote;
    if (!remote) return local;
    // The record and its state are chosen separately. With local "lastSeen" 200 and state "at" 50
    // against remote 150 and 90, the local record wins but carries the remote state.
    JSONValue winner = stamp(*remote, "lastSeen") > stamp(*local, "lastSeen") ? *remote : *local;
    if (JSONValue::Object* record = winner.object()) {
        if (auto state = latest(stateOf(*local), stateOf(*remote))) record->insert_or_assign("state", std::move(*state));
    }
    return winner;
}

// When `value` is absent, the remote's unmodelled members alone can keep an entry alive: with
// "dpi" modelled, {"dpi": 800} gives nothing, while {"dpi": 800, "x": 1} gives {"x": 1}. If the
// remote is not an object there is nothing to carry, and `value` returns unfiltered.
std::optional<JSONValue> unknown(const std::optional<JSONValue>& value, const std::optional<JSONValue>& remote,
                                 const KeySet& modeled) {
    const JSONValue::Object* theirs = remote ? remote->object() : nullptr;
    if (!theirs) return value;
    if (value && !value->object()) return value;
    JSONValue::Object out;
    if (value)
        for (const auto& [key, v] : *value->object())
            if (modeled.contains(key)) out.emplace(key, v);
    for (const auto& [key, v] : *theirs)
        if (!modeled.contains(key)) out.emplace(key, v);
    if (!value && out.empty()) return std::nullopt;
    return JSONValue(std::move(out));
}

// All three documents are migrated before they are split, since units match by path and the two
// schemas keep their bindings at different paths.
SyncDocument merge(const std::optional<SyncDocument>& base, const SyncDocument& local, const SyncDocument& remote) {
    const Units baseUnits = units(base ? std::optional<SyncDocument>(migrated(*base)) : std::nullopt);
    const Units localUnits = units(migrated(local));
    const Units remoteUnits = units(migrated(remote));

    std::set<Path> paths;
    for (const Units* table : {&baseUnits, &localUnits, &remoteUnits})
        for (const auto& [path, value] : *table) paths.insert(path);

    Units merged;
    for (const Path& path : paths) {
        const auto l = at(localUnits, path);
        const auto r = at(remoteUnits, path);
        std::optional<JSONValue> value;
        // The base is not consulted here, so a mouse missing on one side comes back from the
        // other.
        if (path.size() >= 2 && path[0] == "shared" && path[1] == "knownMice")
            value = newest(l, r);
        else if (base)
            value = sameOrBothAbsent(l, at(baseUnits, path)) ? r : l;
        else
            value = r ? r : l;
        // Paths of three keys under a mouse table are whole entries. When the local entry wins,
        // its unmodelled members give way to the remote's, and a deleted entry may live on with
        // those alone.
        if (path.size() == 3 && path[0] == "shared") {
            auto table = mouseTables().find(path[1]);
            if (table != mouseTables().end()) value = unknown(value, r, table->second);
        }
        // A unit without a value is not written, which is how a deletion reaches the merged
        // document.
        if (value) merged.insert_or_assign(path, std::move(*value));
    }
    return document(merged);
}

}  // namespace kestrilo::SettingsSync
