#pragma once
// Whether a copy of the program started from somewhere else offers to move
// itself into the Applications folder, and the script that opens the
// installed copy once this process has ended. Pure; any thread.
//
// On this system the installed location is ~/Applications/Kestrilo.app (the
// update policy's installed path), passed in by the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

struct ApplicationsMove {
    // The offer treats move and copy alike; the started copy is never deleted.
    enum class Decision {
        stay,  // no offer
        move,  // the copy being run could be deleted by the user
        copy,  // it cannot: translocated or not deletable
    };

    static constexpr std::string_view translocationMarker = "/AppTranslocation/";
    static constexpr std::string_view stagedName = ".Kestrilo-new.app";
    static constexpr std::string_view scriptName = "kestrilo-move";
    // How long after starting the installed copy the reopen script looks
    // whether it still runs.
    static constexpr std::chrono::seconds runningCheckDelay{5};

    // The decision table, first matching row: not an ".app" bundle, the installed
    // location itself, a sandbox instance (KESTRILO_DATA set and not empty) or a
    // declined path stay; a translocated or immovable copy is copied; else moved.
    [[nodiscard]] static Decision of(const std::filesystem::path& bundlePath,
                                      const std::map<std::string, std::string>& environment, bool movable,
                                      const std::set<std::filesystem::path>& declined,
                                      const std::filesystem::path& installedPath);

    [[nodiscard]] static bool isTranslocated(std::string_view path);

    // The staging copy beside the installed location.
    [[nodiscard]] static std::filesystem::path stagedPath(const std::filesystem::path& installedPath);

    // The reopen script's whole argument list: "/bin/sh", "-c", the script,
    // "kestrilo-move", `pid`, `app`, `original`. The script waits (at most 15 s)
    // for `pid` to end (a zombie has), starts `app`'s executable in a session of
    // its own, and starts `original` again when that fails or when the process
    // it started no longer runs `app`'s executable `runningCheckDelay` later.
    [[nodiscard]] static std::vector<std::string> reopen(std::int32_t pid, const std::filesystem::path& app,
                                                  const std::filesystem::path& original);

};

}  // namespace kestrilo
