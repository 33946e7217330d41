#pragma once
// The global preferences domain of the simulated desktop, kept in one JSON
// file (an object of keys and values) so that it lasts from one run to the
// next as the real domain does. Changes stay in memory until synchronize(),
// which takes in what others wrote to the file, lays the pending changes over
// it and writes it back atomically (aside, then one rename). Members of the
// file that are no PropertyValue (lists, objects, null) are read as absent
// and written back untouched.
//
// Thread-safe.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PreferenceStore.h"

namespace kestrilo::platform {

class SimPreferenceStore final : public PreferenceStore {
public:
    explicit SimPreferenceStore(std::filesystem::path file = defaultFile());
    ~SimPreferenceStore() override;

    // $XDG_CONFIG_HOME (when absolute), else ~/.config, then
    // "kestrilo-sim/global-preferences.json".
    [[nodiscard]] static std::filesystem::path defaultFile();

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

    [[nodiscard]] std::optional<PropertyValue> value(std::string_view key) const override;
    bool setValue(std::string_view key, std::optional<PropertyValue> value) override;
    bool synchronize() override;

    // Knobs: setValue answers false and changes nothing; synchronize answers
    // false and writes nothing.
    void refuseChanges(bool refuse);
    void failSynchronize(bool fail);

private:
    struct Document;

    void loadIfNeeded() const;  // with the lock held

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<Document> stored_;  // the file as last read; null until first needed
    std::map<std::string, std::optional<PropertyValue>, std::less<>> pending_;
    bool refuseChanges_ = false;
    bool failSynchronize_ = false;
};

}  // namespace kestrilo::platform
