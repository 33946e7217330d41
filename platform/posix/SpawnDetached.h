#pragma once
// Starting a program that outlives this process: a new session (no terminal,
// not in this process's group), the default signal mask and dispositions,
// standard input, output and errors on /dev/null and no other descriptor of
// this process, whether or not it was opened close-on-exec. So a script that
// later starts this program anew hands the new instance nothing that keeps a
// socket or lock of the old one alive.
//
// The child is not waited for; its process id is given so that a caller that
// lives on may reap it. Any thread.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace kestrilo::platform {

// `arguments` is the whole argument list, the program's absolute path first
// (used as it is, never searched on the PATH), and must not be empty. Gives
// the child's process id, or the error number of posix_spawn ("spawn" and
// the program's path in the message).
[[nodiscard]] std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& arguments);

}  // namespace kestrilo::platform
