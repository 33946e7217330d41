/*
 * Looks for the home folder in the environment, then in the password database, taking only
 * absolute paths.
 */
#include "platform/posix/UserHome.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kestrilo::platform {

std::filesystem::path userHome() {
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') return value;
    // Holds the strings that entry points to, pw_dir among them.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

}  // namespace kestrilo::platform
