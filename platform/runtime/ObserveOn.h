#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/runtime/ObserverList.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

// Subscribes `handler` to the notifications of `list` for `event`, each
// delivered by a block on `deliverOn` (nothing once that loop is gone). The
// flag is read on the delivering loop, so that a subscription ended on that
// loop's thread sees no later call.
template <class Event, class Notification>
[[nodiscard]] Subscription observeOn(ObserverList<Event, Notification>& list, Event event,
                                     std::shared_ptr<RunLoop> deliverOn,
                                     std::function<void(const Notification&)> handler) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto shared = std::make_shared<std::function<void(const Notification&)>>(std::move(handler));
    std::weak_ptr<RunLoop> loop = deliverOn;
    auto entry = list.add([event, loop, alive, shared](Event e, const Notification& n) {
        if (e != event) return;
        if (auto target = loop.lock()) {
            target->perform([alive, shared, n] {
                if (alive->load()) (*shared)(n);
            });
        }
    });
    return Subscription([alive, entry = std::move(entry)]() mutable {
        alive->store(false);
        entry.cancel();
    });
}

}  // namespace kestrilo::platform
