#pragma once
// The global preferences domain of the simulated desktop, kept in one JSON
// file (an object of keys and values) so that it lasts from one run to the
// next as the real domain does. Changes stay in memory until synchronize(),
// which takes in what others wrote to the file, lays the pending changes over
// it and writes it back through the writer it was handed (the program's one
// way of writing a file: a new owner-only temporary beside it, moved into
// place). Members of the file that are no PropertyValue (lists, objects,
// null) are read as absent and written back untouched.
//
// The file's folder is made owner-only (0700) when missing, the one above it
// as well, and a folder that is a link, or that another user owns or may
// write to, is refused: nothing is read from it or written to it, and the
// report says which folder and why.
//
// Thread-safe.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PreferenceStore.h"

namespace kestrilo::platform {

class SimPreferenceStore final : public PreferenceStore {
public:
    // Replaces the whole content of `file` in one step; true when done.
    using Write = std::function<bool(const std::filesystem::path& file, std::string_view bytes)>;
    using Report = std::function<void(const std::string& line)>;

    // Without a writer nothing is ever written (synchronize answers false
    // while changes are pending); an empty path keeps the values in memory
    // alone, the same way.
    explicit SimPreferenceStore(std::filesystem::path file, Write write = nullptr, Report report = nullptr);
    ~SimPreferenceStore() override;

    // $XDG_CONFIG_HOME (when absolute), else ~/.config of the user's home
    // ($HOME, else the password database's), then
    // "kestrilo-sim/global-preferences.json"; empty when no home is known.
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
    bool folderIsSound() const;  // made when missing; a refusal reported

    const std::filesystem::path file_;
    const Write write_;
    const Report report_;
    mutable std::mutex mutex_;
    mutable std::unique_ptr<Document> stored_;  // the file as last read; null until first needed
    std::map<std::string, std::optional<PropertyValue>, std::less<>> pending_;
    bool refuseChanges_ = false;
    bool failSynchronize_ = false;
};

}  // namespace kestrilo::platform
