#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/Clock.h"

namespace kestrilo::platform {

class RunLoop;

// A timer scheduled on one RunLoop (RunLoop::addTimer / addRepeatingTimer).
// It fires on that loop's thread at an absolute time of the loop's clock. A
// one-shot timer becomes invalid after its fire; a repeating one fires again
// one interval later and, when fires were missed (the loop was busy or the
// clock jumped), fires once and skips the missed ones. The loop holds the
// timer until it is invalidated, so dropping the handle does not cancel it.
class Timer {
public:
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Thread-safe and idempotent. Once it returns the timer starts no further
    // fire; a fire already running on the loop thread runs to its end.
    void invalidate();
    bool isValid() const { return valid_.load(); }

    // The time of the next fire (of the last one once a one-shot timer fired).
    Instant fireTime() const { return Instant(Duration(fireNanos_.load())); }
    std::optional<Duration> interval() const { return interval_; }

private:
    friend class RunLoop;
    Timer(std::weak_ptr<RunLoop> loop, Instant fireAt, std::optional<Duration> interval,
          std::move_only_function<void()> fire)
        : loop_(std::move(loop)),
          fireNanos_(fireAt.time_since_epoch().count()),
          interval_(interval),
          fire_(std::move(fire)) {}

    std::weak_ptr<RunLoop> loop_;
    std::atomic<std::int64_t> fireNanos_;
    const std::optional<Duration> interval_;
    std::move_only_function<void()> fire_;  // called on the loop thread only
    std::atomic<bool> valid_{true};
    std::uint64_t sequence_ = 0;  // guarded by the loop's lock
};

}  // namespace kestrilo::platform
