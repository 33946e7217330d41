#include "platform/posix/XdgOpen.h"

#include <cstdlib>

#include "platform/posix/Process.h"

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

    auto started = Process::launch(program_, {target}, "", Process::SearchPath::yes);
    if (!started) return std::unexpected(Error::fromErrno("xdg-open: spawn " + program_, started.error().code));
    return std::move(*started);
}

}  // namespace kestrilo::platform
