#pragma once
// At the very start of a launch from anywhere but the installed location:
// the offer to move the program into ~/Applications, the move itself (a
// staging copy, the quarantine attribute stripped, other instances quit, an
// older copy put into the Trash, the new one moved in, the login item
// repointed) and the detached script that opens the installed copy once
// this process has ended. The copy that was started is never deleted.
//
// Main thread, before any service exists.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/shell/RunningInstances.h"
#include "platform/Alerts.h"
#include "platform/Error.h"

namespace kestrilo {

class MoveToApplications {
public:
    using Spawn = std::function<std::expected<pid_t, platform::Error>(const std::vector<std::string>& arguments)>;

    // How long the other instances are given to quit before they are killed.
    static constexpr std::chrono::seconds othersQuitWait{10};

    // What the move works with; `forThisProcess` fills it for the running
    // program.
    struct Setup {
        std::filesystem::path bundlePath;                // the running bundle (or bare executable)
        std::map<std::string, std::string> environment;  // the process environment
        bool movable = true;                             // whether the user could delete the bundle
        std::filesystem::path installedPath;             // ~/Applications/Kestrilo.app
        std::filesystem::path trash;                     // the Trash of the home folder
        platform::Alerts* alerts = nullptr;
        std::function<void()> activate;                  // brings the application forward, before the question
        RunningInstances* others = nullptr;
        Spawn spawn;                                     // starts the reopen script detached
        pid_t pid = 0;                                   // this process
        std::chrono::milliseconds quitWait = othersQuitWait;
    };

    static constexpr const char* alertMessage = "Move Kestrilo to Applications?";
    static constexpr const char* alertText =
        "Kestrilo works best from your Applications folder, where it can update itself.";
    static constexpr const char* moveButton = "Move to Applications";
    static constexpr const char* notNowButton = "Not Now";

    // The running program's bundle (three folders above an executable at
    // "X.app/Contents/MacOS/Kestrilo", else the executable itself), its
    // environment, whether its folder is writable, the Trash of
    // Locations::trash(), this process and the spawner of detached programs.
    // Without `others` no other instance is known.
    [[nodiscard]] static Setup forThisProcess(std::filesystem::path installedPath, platform::Alerts& alerts,
                                              RunningInstances* others);

    // The bundle paths declined during this run (memory only).
    static std::set<std::filesystem::path>& declined();

    // True when this process must quit because the installed copy is being
    // opened; false when it carries on where it is (declined, no offer, or a
    // failure that an alert explained).
    static bool offer(const Setup& setup);

    // The move's steps, for the offer and its tests. `install` fails with
    // the first file-system error (its errno and a message that names the
    // operation and the path), leaving no staging copy and the older
    // installed copy back in place.
    [[nodiscard]] static std::expected<void, platform::Error> install(const std::filesystem::path& source,
                                                                      const std::filesystem::path& destination,
                                                                      const Setup& setup);
    static void quitOthers(const Setup& setup);
    // Removes the quarantine attribute from `root` and everything below it,
    // links included but never followed.
    [[nodiscard]] static std::expected<void, platform::Error> removeQuarantine(const std::filesystem::path& root);

    // The attribute of downloaded files, in the user namespace of Linux.
    static constexpr const char* quarantineAttribute = "user.com.apple.quarantine";
};

}  // namespace kestrilo
