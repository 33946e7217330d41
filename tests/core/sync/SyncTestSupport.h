#pragma once
// Small vocabulary of the settings-sync tests: documents and trees from JSON
// text, and a presets table installed for one test.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json/JSONValue.h"
#include "core/json/Writer.h"
#include "core/sync/Presets.h"
#include "core/sync/SettingsSync.h"
#include "core/account/SyncDocument.h"
#include "tests/support/JsonText.h"

namespace kestrilo {

// Failures show the JSON text, not the bytes.
inline void PrintTo(const JSONValue& v, std::ostream* out) { *out << testing::compactText(v.toJSON()); }
inline void PrintTo(const SyncDocument& d, std::ostream* out) { *out << testing::compactText(d.toJSON()); }

}  // namespace kestrilo

namespace kestrilo::testing {

inline JSONValue treeOf(std::string_view text) {
    auto tree = JSONValue::fromJSON(jsonOf(text));
    EXPECT_TRUE(tree) << text;
    return tree ? *tree : JSONValue();
}

inline SyncDocument docOf(std::string_view text) {
    auto doc = SyncDocument::fromJSON(jsonOf(text));
    EXPECT_TRUE(doc) << "not a document: " << text;
    return doc ? *doc : SyncDocument();
}

inline std::string textOf(const JSONValue& v) { return compactText(v.toJSON()); }
inline std::string textOf(const SyncDocument& d) { return compactText(d.toJSON()); }

// The value at a path of object keys, or nothing.
inline std::optional<JSONValue> valueAt(const SyncDocument& d, std::initializer_list<std::string_view> path) {
    JSONValue current(d.root);
    for (std::string_view key : path) {
        const JSONValue::Object* o = current.object();
        if (!o) return std::nullopt;
        auto it = o->find(std::string(key));
        if (it == o->end()) return std::nullopt;
        JSONValue next = it->second;
        current = std::move(next);
    }
    return current;
}

// Installs a presets table for the life of the object, then an empty one again.
class ScopedPresets {
public:
    explicit ScopedPresets(Presets table) { SettingsSync::setPresets(std::move(table)); }
    ~ScopedPresets() { SettingsSync::setPresets(Presets()); }
    ScopedPresets(const ScopedPresets&) = delete;
    ScopedPresets& operator=(const ScopedPresets&) = delete;
};

// A table of two presets: copy (Ctrl+C / Cmd+C) and a Windows-only one.
inline Presets copyPresets() {
    return Presets({{"copy", Presets::Shortcut{"Ctrl+C", "Copy"}, Presets::Shortcut{"Cmd+C", "Copy"}},
                    {"snap", Presets::Shortcut{"Win+Left", "Snap left"}, std::nullopt}});
}

}  // namespace kestrilo::testing
