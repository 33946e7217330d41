#pragma once
// The settings file and the data folder that holds it.
//
// The data folder keeps all of the program's state: "settings.json" with its
// previous copy "settings.json.bak", "build.txt" and the folder "backups"
// (this store), "diag.log" (Diag), and the files of the shell, the account,
// the sync and the statistics. Whoever writes into it first creates it.
//
// Every operation is synchronous on the calling thread (the application calls
// them from its main thread) and keeps no state in memory. None of them fails
// its caller: a failure is written to the diagnostic log and the operation
// carries on with what it has.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/Parser.h"
#include "core/json/Value.h"
#include "core/json/Writer.h"
#include "core/model/AppSettings.h"
#include "core/model/DeviceSettings.h"
#include "platform/Error.h"

namespace kestrilo {

struct SettingsStore {
    static constexpr std::string_view fileName = "settings.json";
    static constexpr std::string_view previousCopyName = "settings.json.bak";
    static constexpr std::string_view buildFileName = "build.txt";
    static constexpr std::string_view backupFolderName = "backups";
    static constexpr std::size_t backupsKept = 20;
    static constexpr std::string_view unreadableSuffix = "-unreadable.json";

    // The one JSON form of stored and compared documents: pretty-printed,
    // slashes not escaped, a record's keys in the order it writes them.
    struct Encoder {
        [[nodiscard]] json::Result<std::string> encode(const json::Value& value) const {
            return json::write(value, json::Layout::Pretty);
        }
        template <class Record>
            requires requires(const Record& r) { r.toJSON(); }
        [[nodiscard]] json::Result<std::string> encode(const Record& record) const {
            return encode(json::Value(record.toJSON()));
        }
    };
    // The reading side: JSON text into a record by the record's own tolerant
    // decoding; fails for text that is not JSON or a record's top-level error.
    struct Decoder {
        template <class Record>
        [[nodiscard]] json::Result<Record> decode(std::string_view text) const {
            return Record::fromJSON(KESTRILO_TRY(json::parse(text)));
        }
    };
    [[nodiscard]] static Encoder encoder() { return {}; }
    [[nodiscard]] static Decoder decoder() { return {}; }

    // The data folder: $KESTRILO_DATA when set and not empty (a leading "~"
    // or "~user" expanded, a relative path taken from the current folder),
    // else "Kestrilo" in the application-support folder (Locations). Read
    // from the environment on every call; never created, never tested.
    [[nodiscard]] static std::filesystem::path dataDirectory();

    // The settings of "settings.json" in `directory`, normalized. A missing,
    // unreadable or undecodable file gives the normalized defaults, logs
    // "settings: LOAD FAILED " with the reason (unless it was just missing)
    // and removes the settings sync's stored base. Never writes the file.
    // A file that is there but could not be opened or read (a permission, an
    // I/O error) keeps settings that this run does not know: save refuses to
    // go over it, and the caller runs on the defaults without saving.
    //
    // Only a regular file (or a link to one) is read; a folder, pipe or
    // device of that name fails at once instead of blocking. Content that
    // was read but cannot be decoded would be gone after two saves (the first
    // moves it into the previous copy, the second overwrites that), so it is
    // kept once in "backups" as "settings-<stamp of now>-unreadable.json",
    // which ages out with the upgrade backups; the log line names the copy.
    [[nodiscard]] static AppSettings load(const std::filesystem::path& directory);
    [[nodiscard]] static AppSettings load(const std::filesystem::path& directory,
                                          std::chrono::system_clock::time_point now);

    // The same load, with what it found wrong for callers that report it
    // (the settings tool): set exactly when the file was there but gave no
    // settings, so that the defaults stand in for it.
    struct LoadProblem {
        std::string reason;  // as the log line says it, without the kept copy
        std::optional<std::filesystem::path> keptIn;  // the copy in "backups", when one holds its bytes
        // The file's bytes could not be had at all (FileSystem::isReadFailure),
        // rather than read and found not to be settings.
        bool unreadable = false;
    };
    struct Loaded {
        AppSettings settings;
        std::optional<LoadProblem> problem;
    };
    [[nodiscard]] static Loaded loadReporting(const std::filesystem::path& directory,
                                              std::chrono::system_clock::time_point now);

    // What a save came to, for callers that report it (the settings tool);
    // the error's message is the description that went into the log.
    using SaveResult = std::expected<void, platform::Error>;

    // Writes `settings` as they are (callers normalize first) to
    // "settings.json" in one atomic step, after copying the file it replaces
    // to "settings.json.bak" (its content, also when it is a link, written
    // atomically in the same way). A file it replaces that is not settings
    // is kept once in "backups" as "settings-<stamp of now>-unreadable.json"
    // (unless it is empty, or kept there already), and does not go over a
    // previous copy that is settings: the copy stays the one readable earlier
    // form of them. Content that could not be kept in "backups" goes into the
    // previous copy after all. A "settings.json" that is there but cannot be
    // opened or read is never written over, nor is its previous copy: the
    // save fails and says so. Creates `directory` first, and removes
    // temporary files that an earlier save killed midway left behind. A
    // failure logs "settings: SAVE FAILED " with the reason and leaves the
    // old file as it was; a failure to refresh the copy is ignored. Never
    // fails its caller; the result only says how it went.
    static SaveResult save(const AppSettings& settings, const std::filesystem::path& directory);
    static SaveResult save(const AppSettings& settings, const std::filesystem::path& directory,
                           std::chrono::system_clock::time_point now);

    // The modification time of `file` as "yyyyMMddHHmmss" in UTC, which for
    // the program's executable names its build; nothing when it cannot be
    // read.
    [[nodiscard]] static std::optional<std::string> buildId(const std::filesystem::path& file);

    // When `build` differs from the id in "build.txt": copies the content of
    // "settings.json" (a link's target's; replacing a backup of that name in
    // one step) into "backups" as "settings-<yyyyMMdd-HHmmss, local time of now>-before-
    // <build>.json", records `build` in "build.txt" and keeps the 20 greatest
    // backup names. A failed backup logs "settings: BACKUP FAILED " and leaves
    // "build.txt" alone, so that the next start tries again.
    static void backupOnUpgrade(std::string_view build, const std::filesystem::path& directory,
                                std::chrono::system_clock::time_point now);

    // The repaired and clamped form of a settings document that the rest of
    // the program relies on: the four buttons present with their triggers,
    // only the twelve shapes with actions, no blank game paths, distance and
    // resolutions within bounds, device entries non-empty and keyed by model
    // name. Pure; safe on any thread; normalize(normalize(x)) == normalize(x).
    [[nodiscard]] static AppSettings normalize(AppSettings settings);
};

}  // namespace kestrilo
