#pragma once
// The settings sync's stored common base: the last document both this
// computer and the server agreed on, kept as "sync-base.json" in the data
// folder.

#include <filesystem>
#include <string_view>

namespace kestrilo {

struct SyncBase {
    static constexpr std::string_view fileName = "sync-base.json";

    // Removes the stored base from `directory`, so that the next sync merges
    // without one. Every failure (nothing there, no folder, no permission) is
    // ignored and nothing is logged; afterwards the file is gone whenever the
    // removal could be done.
    static void deleteFrom(const std::filesystem::path& directory) noexcept;
};

}  // namespace kestrilo
