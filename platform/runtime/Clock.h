#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

// Monotonic time: time since boot (CLOCK_MONOTONIC), the system uptime.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
// Wall-clock time (CLOCK_REALTIME).
using WallTime = std::chrono::system_clock::time_point;

// Seconds as a Duration: seconds(0.016), seconds(8).
constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// The source of time for every timer and time-out. Injected: production code
// gets systemClock(), tests a ManualClock. All members are thread-safe.
class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual WallTime wallNow() const = 0;

    // How long a run loop may sleep before `deadline` is due. nullopt means this
    // clock moves only when told to, so the loop waits for a wake instead.
    virtual std::optional<Duration> realTimeUntil(Instant deadline) const = 0;

    // `handler` runs (on the thread that moved the clock) after every jump of
    // the clock. A clock that flows by itself never calls it.
    virtual Subscription onAdvance(std::function<void()> handler) = 0;

    // now() as seconds of uptime.
    double uptime() const { return std::chrono::duration<double>(now().time_since_epoch()).count(); }
    // wallNow() as signed milliseconds since 1970-01-01 UTC.
    std::int64_t wallMilliseconds() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
    }
};

// The process-wide real clock (CLOCK_MONOTONIC and CLOCK_REALTIME).
std::shared_ptr<Clock> systemClock();

}  // namespace kestrilo::platform
