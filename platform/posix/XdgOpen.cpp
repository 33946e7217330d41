#include "platform/posix/XdgOpen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/runtime/Thread.h"

extern char** environ;

namespace kestrilo::platform {

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool XdgOpen::desktopPresent() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"); }

std::expected<Future<int>, Error> XdgOpen::open(const std::string& target) const {
    if (target.empty()) return std::unexpected(Error::withMessage("xdg-open: empty target"));
    if (target.front() == '-') return std::unexpected(Error::withMessage("xdg-open: target looks like an option"));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program_.c_str()), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    int status = program_.find('/') == std::string::npos
                     ? posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ)
                     : posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return std::unexpected(Error::fromErrno("xdg-open: spawn " + program_, status));

    Promise<int> exited;
    auto future = exited.future();
    Thread::start("Kestrilo reaper", QualityOfService::background, [pid, exited = std::move(exited)]() mutable {
        int wstatus = 0;
        pid_t got;
        do {
            got = waitpid(pid, &wstatus, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return;  // the promise breaks: nothing is known
        exited.resolve(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
    }).detach();
    return future;
}

}  // namespace kestrilo::platform
