#pragma once
// The version that a swap reported as not installed, passed to the restored
// app on its command line after "--update-failed". It lives only in the
// running process: the next start without the argument forgets it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

struct FailedUpdate {
    std::string version;

    static constexpr std::string_view argument = "--update-failed";

    // The argument after the first "--update-failed" of the whole command line
    // (program path first); nothing when there is no such flag, it is the last
    // argument, or the one after it is empty. Later flags are never looked at.
    [[nodiscard]] static std::optional<FailedUpdate> fromArguments(const std::vector<std::string>& arguments);

    // Text equality: a failed 1.2 does not skip 1.2.0.
    [[nodiscard]] bool skips(std::string_view candidate) const { return candidate == version; }

    bool operator==(const FailedUpdate&) const = default;
};

}  // namespace kestrilo
