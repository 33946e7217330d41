#include "platform/posix/ChildDescriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrilo::platform {

void keepOnlyStandardDescriptors(posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

void closeAboveStandardOnExec() noexcept {
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel older than the flag: one descriptor at a time.
    rlimit open{};
    if (::getrlimit(RLIMIT_NOFILE, &open) != 0) return;
    for (rlim_t fd = 3; fd < open.rlim_cur; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace kestrilo::platform
