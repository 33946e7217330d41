#pragma once
// Finds HID devices by matching dictionaries and reports their arrival and
// removal. Made by a HidSystem.
//
// Set the matching and the handlers, then schedule the manager on a run loop:
// from then on, the matched handler is called on that loop for every device
// present that matches (also those devices() already answered, so a client
// that opens the present set itself must expect them again) and for every
// later arrival; the removed handler once for each such device that goes
// away. Input reports of devices opened through this manager arrive on the
// same loop. Nothing is delivered while the manager is not scheduled.

#include <functional>
#include <memory>
#include <vector>

#include "platform/HidDevice.h"
#include "platform/HidMatching.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

class HidManager {
public:
    using DeviceHandler = std::function<void(const std::shared_ptr<HidDevice>& device)>;

    virtual ~HidManager() = default;

    // A device matching any of the criteria matches, and is reported once.
    // An empty list matches nothing.
    virtual void setMatching(std::vector<HidMatching> criteria) = 0;

    [[nodiscard]] virtual Subscription onMatched(DeviceHandler handler) = 0;
    [[nodiscard]] virtual Subscription onRemoved(DeviceHandler handler) = 0;

    // Any thread. Delivery starts on `loop`; rescheduling moves it.
    virtual void schedule(std::shared_ptr<RunLoop> loop) = 0;
    virtual void unschedule() = 0;

    // Any thread: the devices present now that match.
    [[nodiscard]] virtual std::vector<std::shared_ptr<HidDevice>> devices() = 0;
};

}  // namespace kestrilo::platform
