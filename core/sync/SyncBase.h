#pragma once
// The settings sync's stored common base: the last document both this
// computer and the server agreed on, kept as "sync-base.json" in the data
// folder. Without it the next sync merges without a base, so the server's
// values win unit by unit.
//
// Only the settings sync writes the file, one operation at a time; the write
// is atomic, so a reader sees the old file or the new one, never a part.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json/Value.h"
#include "core/store/SyncBaseFile.h"
#include "core/sync/SettingsSync.h"
#include "core/account/SyncDocument.h"

namespace kestrilo {

struct SyncBase {
    static constexpr std::string_view fileName = SyncBaseFile::name;

    std::int64_t revision = 0;        // the server revision `document` belongs to
    SyncDocument document;            // the server's document then, without nulls
    SettingsSync::Gestures kept;      // local slots shown in place of foreign ones

    // The stored base of `directory`, or nothing when the file is missing,
    // unreadable, not JSON, or its "revision" is not a whole number or its
    // "document" not an object. A "kept" of any wrong shape reads as empty.
    // Nothing is logged.
    [[nodiscard]] static std::optional<SyncBase> load(const std::filesystem::path& directory) noexcept;

    // Writes the base into `directory` (created with its parents when
    // missing) in one atomic step, first removing the temporaries that a
    // killed save left beside it. A failure logs "sync: SAVE BASE FAILED "
    // with the reason and leaves any previous file as it was.
    void save(const std::filesystem::path& directory) const noexcept;

    // Removes the stored base from `directory`, so that the next sync merges
    // without one (SyncBaseFile::remove, which the settings store uses too).
    static void deleteFrom(const std::filesystem::path& directory) noexcept { SyncBaseFile::remove(directory); }

    // "revision", "document", "kept".
    [[nodiscard]] json::Value toJSON() const;
    static json::Result<SyncBase> fromJSON(const json::Value& v);

    friend bool operator==(const SyncBase&, const SyncBase&) = default;
};

}  // namespace kestrilo
