#pragma once

#include <expected>
#include <string>

#include "platform/Error.h"
#include "platform/runtime/Future.h"

namespace kestrilo::platform {

// Opens an address or a file with the user's desktop through xdg-open,
// started with posix_spawn and an argument vector (never through a shell),
// detached as spawnDetached starts a program: a session of its own, 0-2 on
// /dev/null, the default signal mask and dispositions. The child is reaped
// on a thread of its own; the Future gets its exit status (128 + the signal
// number when a signal ended it).
class XdgOpen {
public:
    // `program` is looked up in PATH unless it contains a slash.
    explicit XdgOpen(std::string program = "xdg-open") : program_(std::move(program)) {}

    // Refuses an empty target and one beginning with "-", which the program
    // would take for an option.
    std::expected<Future<int>, Error> open(const std::string& target) const;

    const std::string& program() const { return program_; }

    // A graphical session is there to open things in (DISPLAY or WAYLAND_DISPLAY).
    static bool desktopPresent();

private:
    std::string program_;
};

}  // namespace kestrilo::platform
