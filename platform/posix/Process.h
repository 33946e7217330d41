#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/runtime/Future.h"

namespace kestrilo::platform {

// Starting a program as a child process: posix_spawn with an argument vector
// (never through a shell), standard input from /dev/null, output and errors
// shared with this process and no other descriptor of it, the default signal
// mask and dispositions. The child is reaped on a thread of its own, so no
// zombie is left behind; the Future gets its exit status (128 + the signal
// number when a signal ended it). Any thread.
class Process {
public:
    enum class SearchPath { no, yes };

    // Runs `executable` with argv[0] set to it and `arguments` after it, in
    // the folder `currentDirectory` (this process's own when empty). The
    // executable is a path unless `search` is yes, when a name without a slash
    // is looked up in PATH.
    static std::expected<Future<int>, Error> launch(const std::string& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const std::string& currentDirectory,
                                                    SearchPath search = SearchPath::no);

    // Waits for the child `pid` of this process on a thread of its own, so
    // that it leaves no zombie; the Future gets its exit status as above.
    static Future<int> reap(pid_t pid);
};

}  // namespace kestrilo::platform
