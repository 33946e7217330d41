#pragma once
// The statistics of all computers of the account as last downloaded, kept in
// "stats-cache.json" of the data folder so that the page can show them
// before the next download.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/account/RemoteComputer.h"
#include "core/json/Value.h"

namespace kestrilo {

struct StatsCache {
    static constexpr std::string_view fileName = "stats-cache.json";

    std::vector<RemoteComputer> computers;  // in the order the server sent them

    // {"computers": [...]}, each computer with its five keys.
    [[nodiscard]] json::Value toJSON() const;
    // Strict: an object whose "computers" is an array of computers that each
    // have all five keys.
    [[nodiscard]] static json::Result<StatsCache> fromJSON(const json::Value& value);

    // The cache of `directory`; nothing when the file is missing, unreadable
    // or does not decode. Logs nothing.
    [[nodiscard]] static std::optional<StatsCache> load(const std::filesystem::path& directory);
    // Creates the folder and writes the file atomically, first removing the
    // temporaries that a killed save left beside it; a failure logs
    // "stats: SAVE CACHE FAILED " with the reason.
    void save(const std::filesystem::path& directory) const;
    // Removes the file; a missing file or any failure is ignored silently.
    static void deleteFrom(const std::filesystem::path& directory) noexcept;

    friend bool operator==(const StatsCache&, const StatsCache&) = default;
};

}  // namespace kestrilo
