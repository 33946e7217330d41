#pragma once
// Running a tool on input from outside (an archive) within bounds: argv only,
// never a shell; standard input from /dev/null and output discarded; a new
// session, so that the whole group can be ended; a time limit after which
// it is killed; and a limit on the size of every file it writes (the kernel
// stops it with SIGXFSZ past it). Blocks the calling thread until the tool
// has ended and been reaped. Any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace kestrilo::platform {

struct BoundedRun {
    struct Limits {
        std::chrono::milliseconds time{120000};
        std::uint64_t fileSize = 1ull << 30;
    };

    // The exit status (128 + the signal number when a signal ended it).
    int status = 0;
    // The time limit ran out and the tool was killed.
    bool timedOut = false;

    // `arguments`: the program's absolute path first, then its arguments.
    // Fails only when the program could not be started.
    [[nodiscard]] static std::expected<BoundedRun, Error> run(const std::vector<std::string>& arguments,
                                                              const Limits& limits);
};

}  // namespace kestrilo::platform
