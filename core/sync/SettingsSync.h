#pragma once
// The settings sync: how this edition's settings become the platform-neutral
// sync document and back, and how three versions of that document are merged.
//
// Document layout (schema 2; every edition reads and writes it):
//   "schemaVersion": 2 (written, never read: a document is judged by its shape)
//   "shared": what every edition applies: "gestureDistanceMm", "freezeCursor",
//     "fireWhileHolding", "pauseInGames", "pauseInFullscreen", "colorway",
//     "devices" (model name to device entry), "knownMice" (model name to
//     known-mouse entry) and "gestures" (button id to direction name to slot)
//   "platforms": per platform; this one's "mac" holds "triggers" (button id
//     to trigger key) and "games"; other platforms travel whole
// Members this edition does not model are carried: extraction builds every
// outgoing document on top of the last agreed one.
//
// A slot names an action in a platform-neutral way:
//   {"none": true}
//   {"preset": id}                                   a shortcut preset
//   {"keys": combo, "os": platform, "label": text}   a combination as written there
//   {"mouse": button}
//   {"program": {"path", "args", "label"}, "os": platform}
// A slot this edition cannot perform is foreign: the local action stays in
// its place and the slot itself is carried on (see `kept`).
//
// Every function is pure and may run on any thread. The one piece of state,
// the presets table, is stored once at start-up before any sync runs.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/GestureResult.h"
#include "core/json/JSONValue.h"
#include "core/model/AppSettings.h"
#include "core/model/GestureAction.h"
#include "core/sync/Presets.h"
#include "core/account/SyncDocument.h"

namespace kestrilo::SettingsSync {

inline constexpr int schemaVersion = 2;
inline constexpr std::string_view platform = "mac";

// The table slots are matched against; empty until the application stores
// the one read from the page's folder.
[[nodiscard]] std::shared_ptr<const Presets> presets();
void setPresets(Presets table);

struct Direction {
    std::string_view name;
    GestureResult result;
};
// tap, up, down, left, right, then the twelve shapes in their fixed order.
[[nodiscard]] const std::array<Direction, 17>& directions();

using KeySet = std::set<std::string, std::less<>>;
// The device-entry and known-mouse members this edition models.
[[nodiscard]] const KeySet& deviceKeys();
[[nodiscard]] const KeySet& knownMouseKeys();
// "devices" and "knownMice" with the keys this edition models in their entries.
[[nodiscard]] const std::map<std::string, KeySet, std::less<>>& mouseTables();

// Direction name to slot, and button id to those: a document's gesture table,
// and the kept table of the sync base.
using Slots = std::map<std::string, JSONValue>;
using Gestures = std::map<std::string, Slots>;

// --- Slots and documents -------------------------------------------------

// The slot of `action` as written on platform `os`; always an object.
[[nodiscard]] JSONValue slot(const GestureAction& action, std::string_view os);
// The action this edition performs for `slot`, or nothing (a foreign slot).
[[nodiscard]] std::optional<GestureAction> action(const JSONValue& slot);
// "shared" → "gestures": every button whose value is an object, with its
// members; a missing or mistyped level gives nothing.
[[nodiscard]] Gestures gestures(const SyncDocument& document);
// A document of schema 1 (buttons whole under each platform) in schema-2
// shape, decided by shape alone; a schema-2 document comes back unchanged.
[[nodiscard]] SyncDocument migrated(const SyncDocument& document);

// --- Three-way merge -----------------------------------------------------

// A merge unit's place: one to four object keys from the root.
using Path = std::vector<std::string>;
using Units = std::map<Path, JSONValue>;

// Each unit decided on its own. With a base: a unit unchanged here follows
// the remote (a deletion included), a unit changed here wins. Without one:
// the remote's units win, units only this computer has stay. Known mice go
// by their seen time instead, and device and known-mouse entries keep the
// members only the remote's copy models.
[[nodiscard]] SyncDocument merge(const std::optional<SyncDocument>& base, const SyncDocument& local,
                                 const SyncDocument& remote);
// The unit table of a document without its nulls; nothing for no document.
[[nodiscard]] Units units(const std::optional<SyncDocument>& document);
// The document rebuilt from units; a "shared" object gets empty "devices"
// and "knownMice" where they are missing.
[[nodiscard]] SyncDocument document(const Units& table);
// Writes `value` at `path` into `object`, replacing non-objects on the way.
void set(JSONValue::Object& object, std::span<const std::string> path, JSONValue value);
// Of two known-mouse entries (local, remote), the one seen last (local on a
// tie), carrying the later state of either.
[[nodiscard]] std::optional<JSONValue> newest(const std::optional<JSONValue>& local,
                                              const std::optional<JSONValue>& remote);
// The later of two mouse states by "at" (the first on a tie); null counts as absent.
[[nodiscard]] std::optional<JSONValue> latest(const std::optional<JSONValue>& first,
                                              const std::optional<JSONValue>& second);
// `value`'s modelled members plus the remote entry's unmodelled ones.
[[nodiscard]] std::optional<JSONValue> unknown(const std::optional<JSONValue>& value,
                                               const std::optional<JSONValue>& remote, const KeySet& modeled);

// --- Settings and the document -------------------------------------------

// The document of `settings`, built on top of the base document, so that
// what this edition does not model travels on. `kept` is the base's table of
// local slots shown in place of foreign ones.
[[nodiscard]] SyncDocument extract(const AppSettings& settings, const std::optional<SyncDocument>& base,
                                   const Gestures& kept);
// `settings` changed by what `document` says and this edition can perform, normalized.
[[nodiscard]] AppSettings apply(const SyncDocument& document, const AppSettings& settings);
// For every foreign slot of `document` (of buttons that exist here), the slot
// of the local action shown in its place; with `merged`, only foreign slots
// that survive unchanged in it.
[[nodiscard]] Gestures kept(const SyncDocument& document, const AppSettings& settings,
                            const std::optional<SyncDocument>& merged);

}  // namespace kestrilo::SettingsSync
