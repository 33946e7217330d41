#include "platform/posix/XdgOpen.h"

#include <cstdlib>

#include "platform/posix/Process.h"
#include "platform/posix/SpawnDetached.h"

namespace kestrilo::platform {

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool XdgOpen::desktopPresent() { return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"); }

std::expected<Future<int>, Error> XdgOpen::open(const std::string& target) const {
    if (target.empty()) return fail("xdg-open: empty target");
    if (target.front() == '-') return fail("xdg-open: target looks like an option");

    // What it opens is the user's, as if started from a menu: nothing of this
    // process (its terminal, output, signals) reaches it, and it outlives us.
    auto started = spawnDetached({program_, target}, Process::SearchPath::yes);
    if (!started) return std::unexpected(Error::fromErrno("xdg-open: spawn " + program_, started.error().code));
    return Process::reap(*started);
}

}  // namespace kestrilo::platform
