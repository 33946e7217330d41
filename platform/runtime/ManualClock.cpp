/*
 * Keeps uptime and wall time as two atomic nanosecond counts, which advance() moves together
 * before it tells its subscribers, while setWallTime() changes the wall count alone and tells no
 * one.
 */
#include "platform/runtime/ManualClock.h"

namespace kestrilo::platform {

ManualClock::ManualClock(Duration uptime, WallTime wall)
    : uptimeNanos_(uptime.count()),
      wallNanos_(std::chrono::duration_cast<Duration>(wall.time_since_epoch()).count()) {}

Instant ManualClock::now() const { return Instant(Duration(uptimeNanos_.load())); }

WallTime ManualClock::wallNow() const {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(Duration(wallNanos_.load())));
}

Subscription ManualClock::onAdvance(std::function<void()> handler) { return advanced_.add(std::move(handler)); }

void ManualClock::advance(Duration step) {
    if (step > Duration::zero()) {
        uptimeNanos_.fetch_add(step.count());
        wallNanos_.fetch_add(step.count());
    }
    // Comes after both counts have moved, so a handler calling now() sees the new time; a zero or
    // negative step still notifies.
    advanced_.notify();
}

void ManualClock::setWallTime(WallTime wall) {
    wallNanos_.store(std::chrono::duration_cast<Duration>(wall.time_since_epoch()).count());
}

}  // namespace kestrilo::platform
