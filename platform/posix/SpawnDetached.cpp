/*
 * Starts a program through one posix_spawn call: spawn attributes carry the session and signal
 * state, file actions the descriptors and the directory, and the child carries out those actions
 * in the order they were added, before the program runs.
 */
#include "platform/posix/SpawnDetached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include "platform/posix/ChildDescriptors.h"

extern char** environ;

namespace kestrilo::platform {

std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& arguments, Process::SearchPath search,
                                          const std::string& currentDirectory) {
    if (arguments.empty()) return std::unexpected(Error::fromErrno("spawn", EINVAL));

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Descriptor 0 has to be opened before the two dup2 actions, which copy it to 1 and 2; it is
    // opened for reading and writing because all three share it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    if (!currentDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, currentDirectory.c_str());
    keepOnlyStandardDescriptors(actions);

    // The entries point into the strings of `arguments`, which outlive the call, and the list must
    // end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const auto spawn = search == Process::SearchPath::yes ? posix_spawnp : posix_spawn;
    // The error number is the return value itself, not errno, so destroying the two objects before
    // the check cannot lose it.
    const int status = spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) return std::unexpected(Error::fromErrno("spawn " + arguments.front(), status));
    return pid;
}

}  // namespace kestrilo::platform
