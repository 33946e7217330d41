/*
 * Keeps a manager's criteria, handlers and run loop under the world's lock and asks the world for
 * the devices themselves. Scheduling stores the loop and then tells the world, which can find the
 * manager ready at that point. Once the world is gone, calls do nothing or return empty results.
 */
#include "platform/sim/hid/SimHidManager.h"

#include <algorithm>

#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/SimHidDevice.h"

namespace kestrilo::platform::sim {

// One matching criterion is enough, and an empty list matches nothing. It takes no lock, so the
// caller must hold the world's.
bool SimHidManager::matches(const HidDeviceProperties& properties) const {
    return std::any_of(criteria_.begin(), criteria_.end(), [&](const HidMatching& m) { return m.matches(properties); });
}

void SimHidManager::setMatching(std::vector<HidMatching> criteria) {
    auto world = world_.lock();
    if (!world) return;
    std::lock_guard lock(world->mutex_);
    criteria_ = std::move(criteria);
}

Subscription SimHidManager::add(std::vector<std::shared_ptr<Handler>>& list, DeviceHandler handler) {
    auto world = world_.lock();
    if (!world) return {};
    auto entry = std::make_shared<Handler>(std::move(handler));
    {
        std::lock_guard lock(world->mutex_);
        list.push_back(entry);
    }
    // The list is a member of this manager, so the captured reference is valid only while the
    // manager lives; locking self first ensures that.
    return Subscription([weakWorld = world_, weakSelf = weak_from_this(), &list, weakEntry = std::weak_ptr(entry)] {
        auto world = weakWorld.lock();
        auto self = weakSelf.lock();
        auto entry = weakEntry.lock();
        if (!world || !self || !entry) return;
        std::lock_guard lock(world->mutex_);
        entry->active = false;
        std::erase(list, entry);
    });
}

Subscription SimHidManager::onMatched(DeviceHandler handler) { return add(matched_, std::move(handler)); }

Subscription SimHidManager::onRemoved(DeviceHandler handler) { return add(removed_, std::move(handler)); }

void SimHidManager::schedule(std::shared_ptr<RunLoop> loop) {
    auto world = world_.lock();
    if (!world) return;
    {
        std::lock_guard lock(world->mutex_);
        loop_ = std::move(loop);
    }
    // Called after the block has released the lock, with the loop already stored.
    world->scheduled(shared_from_this());
}

void SimHidManager::unschedule() {
    auto world = world_.lock();
    if (!world) return;
    std::lock_guard lock(world->mutex_);
    loop_.reset();
}

std::vector<std::shared_ptr<HidDevice>> SimHidManager::devices() {
    auto world = world_.lock();
    if (!world) return {};
    return world->devicesFor(shared_from_this());
}

}  // namespace kestrilo::platform::sim
