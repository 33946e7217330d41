/*
 * Finds other running copies by walking the process ids under procRoot_ and testing the path of
 * each executable, then signals them by number. others() consults hasTerminated() before it looks
 * at the path, so a process that has ended but still has an entry is not reported.
 */
#include "app/shell/ProcessInstances.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/posix/ProcessList.h"

namespace kestrilo {

bool ProcessInstances::isProgramOfABundle(const std::filesystem::path& executable) {
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    return executable.filename() == "Kestrilo" && macOS.filename() == "MacOS" && contents.filename() == "Contents" &&
           contents.parent_path().extension() == ".app";
}

std::vector<std::int32_t> ProcessInstances::others() {
    std::vector<std::int32_t> found;
    for (auto pid : platform::ProcessList::processIds(procRoot_)) {
        if (pid == self_ || hasTerminated(pid)) continue;
        // The exe link of another user's process cannot be read: ours only.
        auto executable = platform::ProcessList::executablePath(pid, procRoot_);
        if (executable && isProgramOfABundle(*executable)) found.push_back(pid);
    }
    return found;
}

void ProcessInstances::terminate(std::int32_t pid) { ::kill(pid, SIGTERM); }

bool ProcessInstances::hasTerminated(std::int32_t pid) {
    // Signal 0 delivers nothing and only tests for existence. A failure other than ESRCH, such as
    // EPERM, does not prove the process gone, so the stat file decides.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // "pid (name) S ...": the state follows the last parenthesis.
    std::ifstream stat(procRoot_ / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    // A name may itself hold parentheses: in "7 (a) b) Z 1" the last one is followed by a space
    // and then 'Z', a zombie.
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

void ProcessInstances::forceTerminate(std::int32_t pid) { ::kill(pid, SIGKILL); }

}  // namespace kestrilo
