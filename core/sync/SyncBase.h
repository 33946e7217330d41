#pragma once
// The settings sync's stored common base: the last document both this
// computer and the server agreed on, kept as "sync-base.json" in the data
// folder. Without it the next sync merges without a base, so the server's
// values win unit by unit.
//
// Only the settings sync writes the file, one operation at a time; the write
// is atomic, so a reader sees the old file or the new one, never a part.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/Value.h"
#include "core/store/FileSystem.h"
#include "core/store/SyncBaseFile.h"
#include "core/sync/SettingsSync.h"
#include "core/account/SyncDocument.h"

namespace kestrilo {

struct SyncBase {
    static constexpr std::string_view fileName = SyncBaseFile::name;

    std::int64_t revision = 0;        // the server revision `document` belongs to
    SyncDocument document;            // the server's document then, without nulls
    SettingsSync::Gestures kept;      // local slots shown in place of foreign ones

    // How the file's bytes are read; tests put failing reads in its place.
    using FileReader = std::function<FileSystem::FileResult<std::string>(const std::filesystem::path&)>;

    // The stored base of `directory`; nothing when there is none: the file
    // or its folder is missing, it is not a regular file, not JSON, or its
    // "revision" is not a whole number or its "document" not an object. A
    // "kept" of any wrong shape reads as empty. A file that is there but
    // could not be read this time (no descriptor left, an I/O error, no
    // permission) is an error: merging as if there were no base would let
    // the server's values replace the user's latest changes. Nothing is
    // logged.
    [[nodiscard]] static std::expected<std::optional<SyncBase>, platform::Error> read(
        const std::filesystem::path& directory, const FileReader& readFile = FileSystem::readFile) noexcept;

    // As `read`, with a failed read taken as no base.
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
