/*
 * Reads the kernel's monotonic and real-time clocks and shares one instance between callers;
 * deadlines are measured on the monotonic clock, so setting the wall clock does not move them.
 */
#include "platform/runtime/SystemClock.h"

#include <ctime>

namespace kestrilo::platform {

namespace {

Duration read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Instant SystemClock::now() const { return Instant(read(CLOCK_MONOTONIC)); }

WallTime SystemClock::wallNow() const {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(read(CLOCK_REALTIME)));
}

std::optional<Duration> SystemClock::realTimeUntil(Instant deadline) const {
    auto left = deadline - now();
    // A deadline already past gives zero, not a negative wait.
    return left < Duration::zero() ? Duration::zero() : left;
}

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace kestrilo::platform
