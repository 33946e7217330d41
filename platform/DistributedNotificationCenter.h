#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

// Notifications between the processes of one user, by name only (no object,
// no user information). A notification posted while nobody observes its name
// is lost. Names match exactly.
class DistributedNotificationCenter {
public:
    virtual ~DistributedNotificationCenter() = default;

    // Delivers at once to every observer of `name`; any thread.
    virtual void post(const std::string& name) = 0;

    // `handler` runs on `deliverOn` for every notification of `name` from
    // any sender of this user, until the subscription ends.
    virtual Subscription observe(const std::string& name, std::shared_ptr<RunLoop> deliverOn,
                                 std::function<void()> handler) = 0;
};

}  // namespace kestrilo::platform
