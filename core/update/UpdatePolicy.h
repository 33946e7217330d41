#pragma once
// Where the program belongs once installed, and the rules the updater keeps.
//
// The installed bundle is "Kestrilo.app" in the Applications folder of the
// user's home. It is compared as text with the running bundle's path, which
// comes resolved from the kernel (every link followed), so it is resolved the
// same way here: with a home folder reached through a link, the unresolved
// path would never match and the installed program would never count as
// installed.

#include <filesystem>

namespace kestrilo {

struct UpdatePolicy {
    // ~/Applications/Kestrilo.app, with the links of its existing part
    // resolved. Read from the environment ($HOME) on every call.
    static std::filesystem::path installedPath();
    // The executable inside it.
    static std::filesystem::path installedExecutable();
};

}  // namespace kestrilo
