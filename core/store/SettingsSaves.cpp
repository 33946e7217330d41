/*
 * Writes settings to disk with the mutex released; the lock covers only the kept copy and the
 * counter, so a stalled write cannot block saveEnding.
 */
#include "core/store/SettingsSaves.h"

#include "core/store/SettingsStore.h"

namespace kestrilo {

void SettingsSaves::save(const AppSettings& settings) {
    std::uint64_t save = 0;
    {
        std::lock_guard lock(mutex_);
        underway_ = settings;
        save = ++saves_;
    }
    (void)SettingsStore::save(settings, directory_);
    std::lock_guard lock(mutex_);
    // Save 1 returning after save 2 has begun finds the counter at 2 and leaves 2's copy in place.
    if (saves_ == save) underway_.reset();
}

bool SettingsSaves::saveEnding() {
    std::optional<AppSettings> underway;
    {
        std::lock_guard lock(mutex_);
        underway = underway_;
    }
    if (!underway) return false;
    (void)SettingsStore::save(*underway, directory_);
    return true;
}

}  // namespace kestrilo
