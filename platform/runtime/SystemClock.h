#pragma once

#include "platform/runtime/Clock.h"

namespace kestrilo::platform {

// The real clocks of the machine; obtain the shared one with systemClock().
class SystemClock final : public Clock {
public:
    Instant now() const override;
    WallTime wallNow() const override;
    std::optional<Duration> realTimeUntil(Instant deadline) const override;
    Subscription onAdvance(std::function<void()>) override { return {}; }
};

}  // namespace kestrilo::platform
