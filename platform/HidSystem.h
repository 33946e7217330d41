#pragma once
// The HID side of the platform: makes HID managers and holds the listen-event
// (Input Monitoring) permission. The simulated desktop's SimHid is one; the
// Linux hidraw backend another. All members are thread-safe.

#include <memory>

#include "platform/HidManager.h"
#include "platform/ListenEventAccess.h"

namespace kestrilo::platform {

class HidSystem {
public:
    virtual ~HidSystem() = default;

    [[nodiscard]] virtual std::shared_ptr<HidManager> createManager() = 0;

    [[nodiscard]] virtual ListenEventAccess listenEventAccess() const = 0;
    // Asks the user (the system shows its prompt when the answer is unknown);
    // answers whether access is granted now.
    virtual bool requestListenEventAccess() = 0;
};

}  // namespace kestrilo::platform
