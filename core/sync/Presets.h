#pragma once
// The table of cross-platform shortcut presets: commands that exist on both
// editions, each with its key combination and label on Windows and here. A
// key action that matches a preset travels in the sync document as the
// preset's id, so that each computer performs its own platform's shortcut.
//
// The table is read once at start-up from "presets.json" in the settings
// page's folder and then only read: an immutable value, safe on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/Value.h"

namespace kestrilo {

struct Presets {
    struct Shortcut {
        std::string combo;  // key-combination text, such as "Cmd+C"
        std::string label;  // the command's display name

        [[nodiscard]] json::Value toJSON() const;
        friend bool operator==(const Shortcut&, const Shortcut&) = default;
    };

    struct Action {
        std::string id;  // never empty in a loaded table
        std::optional<Shortcut> windows;
        std::optional<Shortcut> mac;

        // "id", then "windows" and "mac" only when present.
        [[nodiscard]] json::Value toJSON() const;
        friend bool operator==(const Action&, const Action&) = default;
    };

    static constexpr std::string_view fileName = "presets.json";

    std::vector<Action> actions;  // in the file's order; duplicate ids stay

    Presets() = default;
    explicit Presets(std::vector<Action> list) : actions(std::move(list)) {}

    // The table in the bytes of a presets file, or nothing when the file is
    // not an object, its "actions" is neither missing, null nor an array, or
    // one element is neither null nor an object. A bad "windows" or "mac"
    // member loses only that shortcut; an action without a string id, or with
    // an empty one, is dropped.
    static std::optional<Presets> fromData(std::string_view bytes);

    // The table of the file at `path`; an empty table, and the log line
    // "sync: NO PRESETS at <path>", when it cannot be read or decoded.
    static Presets load(const std::filesystem::path& path);

    // The first action whose id is exactly `id`.
    [[nodiscard]] const Action* action(std::string_view id) const;

    // The action whose shortcut on `platform` ("mac" or "windows") is the
    // same key combination as `combo` (same modifiers and key, however they
    // are spelled or ordered): of several, the first whose label equals
    // `label`, else the first. Nothing when `combo` does not parse or the
    // platform is another.
    [[nodiscard]] const Action* matching(std::string_view combo, std::optional<std::string_view> label,
                                         std::string_view platform) const;

    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const Presets&, const Presets&) = default;
};

}  // namespace kestrilo
