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
#include "platform/posix/Process.h"

namespace kestrilo::platform {

// `arguments` is the whole argument list, the program first, and must not be
// empty. The program is a path used as it is unless `search` is yes, when a
// name without a slash is looked up in PATH. The child starts in
// `currentDirectory` (this process's own when empty). Gives the child's
// process id, or the error number of posix_spawn ("spawn" and the program's
// path in the message).
[[nodiscard]] std::expected<pid_t, Error> spawnDetached(const std::vector<std::string>& arguments,
                                                        Process::SearchPath search = Process::SearchPath::no,
                                                        const std::string& currentDirectory = {});

}  // namespace kestrilo::platform
