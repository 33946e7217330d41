#pragma once
// The stored sign-in: one compact JSON object in an owner-only file of the
// data folder, replaced in one step on every write.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/AccountSession.h"

namespace kestrilo {

class SessionFile {
public:
    static constexpr std::string_view defaultName = "session.json";
    static constexpr std::string_view sandboxName = "session.sandbox.json";

    SessionFile(const std::filesystem::path& directory, std::string_view name) : url(directory / name) {}

    std::filesystem::path url;

    [[nodiscard]] bool exists() const;
    // Nothing when the file is missing, unreadable or not a session.
    [[nodiscard]] std::optional<AccountSession> load() const;
    [[nodiscard]] std::optional<std::string> loadData() const;
    // False when the session cannot be written (and logged why).
    [[nodiscard]] bool save(const AccountSession& session) const;
    // Through a temporary file of its own, created exclusively with mode
    // 0600, then renamed over the file; the folder is created when missing
    // and made owner-only (0700) on every write. Temporaries that a killed
    // writer left beside the file go first. On failure the old file is
    // untouched and the temporary one gone.
    [[nodiscard]] bool saveData(std::string_view bytes) const;
    // Removes the file; any failure, nothing there included, is ignored.
    void remove() const;
};

}  // namespace kestrilo
