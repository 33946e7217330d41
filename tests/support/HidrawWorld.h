#pragma once
// The hidraw backend over the virtual devices of a SimHid: a temporary
// folder holding a fake /sys and /dev that mirror the plugged interfaces,
// socket pairs for nodes, and a HidrawSystem over them.

#include <memory>

#include "platform/posix/hidraw/HidrawSystem.h"
#include "platform/sim/SimHidraw.h"
#include "platform/sim/hid/SimHid.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {

class HidrawWorld {
public:
    explicit HidrawWorld(std::shared_ptr<platform::sim::SimHid> hid,
                         std::shared_ptr<platform::Clock> clock = platform::systemClock(),
                         platform::SimHidraw::Options options = {})
        : mirror(platform::SimHidraw::create(std::move(hid), folder_.path(), std::move(clock), options)),
          system(platform::HidrawSystem::create({mirror->sysRoot(), mirror->devRoot(),
                                                 [m = std::weak_ptr(mirror)](const std::filesystem::path& node,
                                                                             int flags) {
                                                     auto mirror = m.lock();
                                                     return mirror ? mirror->open(node, flags) : -ENOENT;
                                                 }})) {}

private:
    TemporaryFolder folder_;  // first made, last gone

public:
    std::shared_ptr<platform::SimHidraw> mirror;
    std::shared_ptr<platform::HidrawSystem> system;
};

}  // namespace kestrilo::testing
