#include "platform/posix/hidraw/HidrawSystem.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/posix/hidraw/HidrawManager.h"

namespace kestrilo::platform {

std::shared_ptr<HidrawSystem> HidrawSystem::create(Options options) {
    return std::shared_ptr<HidrawSystem>(new HidrawSystem(std::move(options)));
}

std::shared_ptr<HidManager> HidrawSystem::createManager() {
    return HidrawManager::create(options_.sysRoot, options_.devRoot, options_.opener);
}

int HidrawSystem::openNode(const std::filesystem::path& node, int flags) {
    int fd;
    do {
        fd = ::open(node.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
}

}  // namespace kestrilo::platform
