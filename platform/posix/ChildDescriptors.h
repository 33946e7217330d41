#pragma once
// What a child of this process receives of its descriptors: standard input,
// output and errors (0-2) and nothing else, whether or not a descriptor was
// opened close-on-exec. Libraries open pipes, sockets and files without the
// flag now and then (a wake-up pair, a cache), and a program we start must
// not keep them alive or read them. Every way of starting a child goes
// through one of these two.

#include <spawn.h>

namespace kestrilo::platform {

// For posix_spawn: closes every descriptor from 3 up in the child, after the
// actions added before it (so 0-2 may be set up first).
void keepOnlyStandardDescriptors(posix_spawn_file_actions_t& actions);

// For a forked child before exec: marks every descriptor from 3 up
// close-on-exec, so a pipe that reports a failed exec still works until the
// exec and nothing above 2 crosses it. Async-signal-safe.
void closeAboveStandardOnExec() noexcept;

}  // namespace kestrilo::platform
