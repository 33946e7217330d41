#pragma once

#include <atomic>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ObserverList.h"

namespace kestrilo::platform {

// A clock that stands still until a test moves it. Every RunLoop created with
// it subscribes to its jumps: advance() posts, into each such loop, a block
// that fires the timers due at the new time, so that anything the test posts
// to a loop after advance() returns runs after those timers. Nothing sleeps.
class ManualClock final : public Clock {
public:
    // Monotonic time starts at `uptime` (well above 0 by default, as code
    // that keeps "0 = never" times expects), wall time at `wall`.
    explicit ManualClock(Duration uptime = std::chrono::seconds(1000),
                         WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));

    Instant now() const override;
    WallTime wallNow() const override;
    std::optional<Duration> realTimeUntil(Instant) const override { return std::nullopt; }
    Subscription onAdvance(std::function<void()> handler) override;

    // Moves both clocks forward by `step` (negative steps are ignored) and
    // schedules the due timers of every loop that uses this clock.
    void advance(Duration step);
    // Moves the wall clock only (a change of the system time).
    void setWallTime(WallTime wall);

private:
    std::atomic<std::int64_t> uptimeNanos_;
    std::atomic<std::int64_t> wallNanos_;
    ObserverList<> advanced_;
};

}  // namespace kestrilo::platform
