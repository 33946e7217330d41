#pragma once
// Where the settings sync keeps its common base in the data folder, as far
// as the store must know it: a settings file that cannot be read takes the
// base with it (SettingsStore::load), so that the next sync merges without
// one. What the file holds, and every other use of it, is the sync's
// (core/sync/SyncBase.h).

#include <filesystem>
#include <string_view>

namespace kestrilo::SyncBaseFile {

inline constexpr std::string_view name = "sync-base.json";

// Removes the base from `directory`. Every failure (nothing there, no
// folder, no permission) is ignored and nothing is logged; afterwards the
// file is gone whenever the removal could be done.
void remove(const std::filesystem::path& directory) noexcept;

}  // namespace kestrilo::SyncBaseFile
