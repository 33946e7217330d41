/*
 * Starts a child with posix_spawn and turns its end into a Future. launch sets up the child's
 * descriptors, signal state and argument vector, spawns it and passes the new pid to reap, which
 * waits on a detached thread and resolves the promise with the exit status. A child can be reaped
 * only once, so a pid given to reap must not be waited for anywhere else.
 */
#include "platform/posix/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/posix/ChildDescriptors.h"
#include "platform/runtime/Thread.h"

extern char** environ;

namespace kestrilo::platform {

namespace {

// Frees the spawn attributes however launch() leaves.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would destroy the same spawn objects twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<Future<int>, Error> Process::launch(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& currentDirectory, SearchPath search) {
    SpawnSetup setup;
    // The actions run in the order they are added: 0 is opened, the folder changed, the rest
    // closed. A relative executable path is therefore looked up from the new folder.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!currentDirectory.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, currentDirectory.c_str());
    keepOnlyStandardDescriptors(setup.actions);

    // A program we start should not inherit the signals this process blocks
    // or ignores (a pipe closed under it should end it, as usual).
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal with a handler falls back to its default at the exec, but an ignored one stays
    // ignored unless it is named here.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Without these flags the mask and the default set would not be applied.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // Two more, for argv[0] and the closing null.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const auto spawn = search == SearchPath::yes ? posix_spawnp : posix_spawn;
    int status = spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawn returns the error number itself and need not set errno.
    if (status != 0) return std::unexpected(Error::fromErrno("spawn " + executable, status));
    return reap(pid);
}

Future<int> Process::reap(pid_t pid) {
    Promise<int> exited;
    // Taken before the promise moves into the thread.
    auto future = exited.future();
    Thread::start("Kestrilo reaper", QualityOfService::background, [pid, exited = std::move(exited)]() mutable {
        int wstatus = 0;
        pid_t got;
        do {
            got = waitpid(pid, &wstatus, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return;  // the promise breaks: nothing is known
        // exit(2) gives 2, an end by SIGTERM (15) gives 143.
        exited.resolve(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
    }).detach();
    return future;
}

}  // namespace kestrilo::platform
