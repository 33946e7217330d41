#pragma once
// Whether a newer release is installed, only reported, or not acted on, and
// the one location from which the app updates itself: Kestrilo.app in the
// Applications folder of the user's home.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace kestrilo {

class UpdatePolicy {
public:
    enum Value {
        install,     // download and install a newer release
        off,         // report it as available, do nothing else
        reportOnly,  // show the updater as disabled
    };

    constexpr UpdatePolicy(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // ~/Applications/Kestrilo.app of $HOME (or the password database), with
    // the links of its existing part resolved; empty when the home folder is
    // unknown, which no bundle path equals. Read on every call.
    [[nodiscard]] static std::filesystem::path installedPath();
    // The installed app's executable, Contents/MacOS/Kestrilo inside it.
    [[nodiscard]] static std::filesystem::path installedExecutable();

    // `reportOnly` for a copy running from anywhere but installedPath() (exact
    // text) and for a sandbox instance (KESTRILO_DATA set and not empty);
    // otherwise `install` when automatic updates are on or the user asked
    // now, else `off`.
    [[nodiscard]] static UpdatePolicy of(const std::filesystem::path& bundlePath,
                                         const std::map<std::string, std::string>& environment, bool autoUpdate,
                                         bool requested);

private:
    Value value_;
};

}  // namespace kestrilo

template <>
struct std::hash<kestrilo::UpdatePolicy> {
    std::size_t operator()(kestrilo::UpdatePolicy policy) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<kestrilo::UpdatePolicy::Value>(policy)));
    }
};
