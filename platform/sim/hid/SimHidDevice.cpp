/*
 * Connects a device handle to the simulated world, which does the opening and the output, while
 * the handle keeps its own input handlers. The world is held weakly: once it is gone, open and
 * output report ENODEV, close does nothing and a new handler gets an empty subscription.
 */
#include "platform/sim/hid/SimHidDevice.h"

#include "platform/sim/hid/SimHid.h"

namespace kestrilo::platform::sim {

HidStatus SimHidDevice::open() {
    auto world = world_.lock();
    if (!world) return HidStatus::fromErrno(ENODEV);
    return world->open(*this);
}

void SimHidDevice::close() {
    auto world = world_.lock();
    if (!world) return;
    std::lock_guard lock(world->mutex_);
    open_ = false;
}

HidStatus SimHidDevice::setOutputReport(std::uint32_t reportId, std::span<const std::uint8_t> report) {
    auto world = world_.lock();
    if (!world) return HidStatus::fromErrno(ENODEV);
    return world->output(*this, reportId, report);
}

Subscription SimHidDevice::onInputReport(std::size_t bufferLength, InputReportHandler handler) {
    auto world = world_.lock();
    if (!world) return {};
    auto entry = std::make_shared<Handler>(bufferLength, std::move(handler));
    {
        std::lock_guard lock(world->mutex_);
        // Copied, extended and swapped in, so a delivery that already took the old list can go on
        // reading it without the lock.
        auto next = std::make_shared<Handlers>(*handlers_);
        next->push_back(entry);
        handlers_ = std::move(next);
    }
    return Subscription([weakWorld = world_, weakSelf = weak_from_this(), weakEntry = std::weak_ptr(entry)] {
        auto world = weakWorld.lock();
        auto self = weakSelf.lock();
        auto entry = weakEntry.lock();
        if (!world || !self || !entry) return;
        std::lock_guard lock(world->mutex_);
        // An older list may still hold this entry during a delivery, so erasing it from the new
        // list is not enough; the flag marks it as ended there too.
        entry->active = false;
        auto next = std::make_shared<Handlers>(*self->handlers_);
        std::erase(*next, entry);
        self->handlers_ = std::move(next);
    });
}

}  // namespace kestrilo::platform::sim
