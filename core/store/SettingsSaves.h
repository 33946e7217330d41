#pragma once
// The saves of the live settings, as a forced end of the process sees them:
// the settings of a save that has begun and not returned (one held up on a
// slow disk) are kept aside until it returns, so that a process ended before
// then still writes the change the user made, from another thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/model/AppSettings.h"

namespace kestrilo {

class SettingsSaves {
public:
    explicit SettingsSaves(std::filesystem::path directory) : directory_(std::move(directory)) {}
    SettingsSaves(const SettingsSaves&) = delete;
    SettingsSaves& operator=(const SettingsSaves&) = delete;

    // SettingsStore::save of `settings` into the folder; one caller at a time
    // (the main thread).
    void save(const AppSettings& settings);

    // At a forced end, from a thread of its own: the settings of a save that
    // has not returned, saved again without waiting for it (both write the
    // same, so whichever lands last, the file holds them, and the previous
    // copy the file they replace). True when there was one; false when every
    // save has returned, and nothing is written.
    bool saveEnding();

private:
    const std::filesystem::path directory_;
    std::mutex mutex_;
    std::optional<AppSettings> underway_;
    std::uint64_t saves_ = 0;
};

}  // namespace kestrilo
