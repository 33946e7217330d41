/*
 * Connects the HID interface of the platform layer to hidraw. The options chosen at creation stay
 * fixed and are handed to each manager that createManager makes, so managers share roots and
 * opener settings but no state through this class. The default opener is openNode, and
 * describeRefusal turns a refused open into a message for the user.
 */
#include "platform/posix/hidraw/HidrawSystem.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/hidraw/HidrawManager.h"
#include "platform/posix/hidraw/HidrawNode.h"

namespace kestrilo::platform {

std::shared_ptr<HidrawSystem> HidrawSystem::create(Options options) {
    return std::shared_ptr<HidrawSystem>(new HidrawSystem(std::move(options)));
}

HidrawSystem::Options HidrawSystem::Options::fromEnvironment() {
    Options options;
    // Only the two roots change here; the opener stays openNode, so nodes under the substitute
    // folder are still opened with open(2).
    if (const char* root = std::getenv("KESTRILO_HIDRAW_ROOT"); root && *root) {
        options.sysRoot = std::filesystem::path(root) / "sys";
        options.devRoot = std::filesystem::path(root) / "dev";
    }
    return options;
}

std::shared_ptr<HidManager> HidrawSystem::createManager() {
    return HidrawManager::create(options_.sysRoot, options_.devRoot, options_.opener, options_.refused);
}

std::string HidrawSystem::describeRefusal(const HidrawNode& node, int error, const std::filesystem::path& rule) {
    const std::string what = node.properties.product ? " (" + *node.properties.product + ")" : "";
    return "cannot open " + node.devicePath.string() + what + ": " + std::strerror(error) +
           ", this user may not read and write it; install the udev rule " + std::string(ruleName) + " (" +
           rule.string() + ") with: sudo cp " + rule.string() + " /etc/udev/rules.d/ && sudo udevadm control --reload" +
           " && sudo udevadm trigger --subsystem-match=hidraw, then replug the receiver";
}

int HidrawSystem::openNode(const std::filesystem::path& node, int flags) {
    int fd;
    do {
        fd = ::open(node.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    // Descriptors start at 0 and errno values are positive, so the sign alone tells them apart:
    // EACCES, 13 on Linux, comes back as -13.
    return fd < 0 ? -errno : fd;
}

}  // namespace kestrilo::platform
