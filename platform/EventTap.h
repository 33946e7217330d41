#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/InputEvent.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {

// One event tap (InputEvents::createTap). Its callback runs on the loop it is
// attached to, once enabled; a tap that is not attached, not enabled or
// invalidated sees nothing and is skipped by events. The system disables a
// tap whose callback is too slow and then calls the callback with an event
// of type tapDisabledByTimeout (tapDisabledByUserInput likewise); these
// special events reach the callback even while the tap is disabled, and its
// answer to them is ignored. Destroying the tap invalidates it.
// Methods are thread-safe.
class EventTap {
public:
    enum class Location : std::uint32_t {
        hid = 0,
        session = 1,
        annotatedSession = 2,
    };
    enum class Placement : std::uint32_t {
        headInsert = 0,
        tailAppend = 1,
    };
    enum class Options : std::uint32_t {
        defaultFilter = 0,  // active: may change or swallow events
        listenOnly = 1,
    };

    // Answers the event to let it through (possibly changed), or nothing to
    // swallow it.
    using Callback = std::function<std::optional<InputEvent>(const InputEvent&)>;

    virtual ~EventTap() = default;

    // The tap's run-loop source: callbacks run on `loop` from now on.
    virtual void attach(std::shared_ptr<RunLoop> loop) = 0;
    virtual void detach() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

}  // namespace kestrilo::platform
