#pragma once
// This computer's identity in the usage statistics of an account: a random
// UUID kept in "computer.json" of the data folder, so that the same computer
// always uploads under the same id, and a display name for the list of
// computers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo {

struct Computer {
    static constexpr std::string_view fileName = "computer.json";
    static constexpr std::string_view platform = "mac";
    static constexpr std::size_t maxNameLength = 60;  // UTF-16 code units
    // Where the system keeps the machine's pretty host name.
    static constexpr std::string_view machineInfoFile = "/etc/machine-info";

    std::string id;    // a UUID in its 36-character form, lower case
    std::string name;  // at most 60 UTF-16 code units

    // The id of `directory` (idIn) and the name from the machine's pretty
    // host name (PRETTY_HOSTNAME of `machineInfo`) or else its host name.
    [[nodiscard]] static Computer current(const std::filesystem::path& directory,
                                          const std::filesystem::path& machineInfo = machineInfoFile);

    // The id in "computer.json" of `directory` when it holds one (any case;
    // answered in lower case, the file left as it is). Otherwise a new random
    // UUID, written to the file (temporaries that a killed write left beside
    // it go first); a failed write logs "stats: SAVE COMPUTER ID
    // FAILED " and the new id serves this run only. Never fails.
    [[nodiscard]] static std::string idIn(const std::filesystem::path& directory);

    // The display name: the user-visible name trimmed; when that is absent or
    // empty, the host name trimmed and without a trailing ".local" (any case);
    // when that is empty too, "Mac". Cut to whole characters within 60 UTF-16
    // code units and trimmed again.
    [[nodiscard]] static std::string nameFrom(const std::optional<std::string>& localizedName,
                                              std::string_view hostName);

    // PRETTY_HOSTNAME of a machine-info text (shell-style assignments, the
    // value possibly quoted); nothing when it is not set.
    [[nodiscard]] static std::optional<std::string> prettyHostName(std::string_view machineInfo);

    // A new version-4 UUID from the system's random source, lower case.
    [[nodiscard]] static std::string randomId();
    // Whether `text` is a UUID in the 8-4-4-4-12 hexadecimal form, either case.
    [[nodiscard]] static bool isUuid(std::string_view text);

    friend bool operator==(const Computer&, const Computer&) = default;
};

}  // namespace kestrilo
