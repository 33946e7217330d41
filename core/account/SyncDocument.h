#pragma once
// The settings sync document: one JSON object shared by every edition of the
// program through the account service. Its layout is a wire format (see
// SettingsSync); this value only holds the object and compares it.

#include <cstddef>

#include "core/json/JSONValue.h"
#include "core/json/Value.h"

namespace kestrilo {

struct SyncDocument {
    // What of a document from the account service this program keeps. The
    // document comes from outside and lands in settings.json, the sync base
    // and every later upload: without bounds one hostile or broken reply
    // grows them, and the memory, for good. Each bound is far above what
    // real use fills (a few mice, tens of games, a dozen buttons).
    struct Bounds {
        // Known mice and device overrides: every mouse an account has ever
        // seen, on all of its computers.
        static constexpr std::size_t knownMice = 500;
        static constexpr std::size_t devices = 500;
        // The game list of this edition.
        static constexpr std::size_t games = 1000;
        // Buttons of one gesture, trigger or button table: a mouse has a few
        // dozen controls at most.
        static constexpr std::size_t buttons = 64;
        // Members of any other object or elements of any array.
        static constexpr std::size_t members = 256;
        // A string or key: a path of the longest the system allows.
        static constexpr std::size_t stringBytes = 4096;
        // Levels of nesting below the root; the layout uses five.
        static constexpr std::size_t depth = 16;
        // The whole document as JSON, about: under the 1 MiB that the
        // service takes in one upload (AccountEndpoints::uploadBytes), so
        // that what is kept can be sent back.
        static constexpr std::size_t documentBytes = 768 * 1024;
    };

    JSONValue::Object root;

    SyncDocument() = default;
    explicit SyncDocument(JSONValue::Object object) : root(std::move(object)) {}

    // A copy without null object members at any depth; null array elements
    // stay, objects inside arrays are cleaned too.
    [[nodiscard]] SyncDocument withoutNulls() const;

    // A copy within `Bounds`, the rest of the document kept usable: what is
    // over a bound goes, entry by entry (the excess of a table, a string too
    // long, a value too deep), never the document. A table's entries beyond
    // its count are dropped in key order; once the size is used up, further
    // entries are dropped whole ("schemaVersion", "shared" and this edition's
    // platform part are kept first). A document within the bounds is
    // returned as it is.
    [[nodiscard]] SyncDocument bounded() const;

    // The bare object, no wrapper.
    [[nodiscard]] json::Value toJSON() const;
    // Fails only when `v` is not an object.
    static json::Result<SyncDocument> fromJSON(const json::Value& v);

    // JSON equality of the roots: numbers by value, members regardless of order.
    friend bool operator==(const SyncDocument& a, const SyncDocument& b);
};

}  // namespace kestrilo
