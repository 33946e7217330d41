#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/EventTap.h"
#include "platform/runtime/Clock.h"
#include "platform/x11/X11InputShared.h"

namespace kestrilo::platform {

// An event tap of the X11 desktop, on its own connection to the server.
//
// What it sees: the back and forward buttons (X buttons 8 and 9, button
// numbers 3 and 4) of every pointer, through a synchronous passive grab on
// the root window that is in place exactly while the tap is valid, enabled
// and attached. A press the callback swallows keeps the pointer grabbed
// until its release, which the tap reports too; while such a press is held
// the tap reports XInput 2 raw motion (otherMouseDragged with whole-number
// deltas, the fractions carried over), and whenever the input says the
// cursor is detached it warps it back to where it was held. A press the callback lets
// through is replayed to the application under the pointer; its release,
// which the application gets, is reported from the raw events.
//
// Other buttons pressed while a swallowed press is held belong to the grab
// and reach no application. A press that this program posted (through
// XTest, registered in the shared state) carries its source's user data.
// While a press waits for the callback's answer the server holds every
// pointer event back; an answer that takes longer than `timeout` (of the
// service loop's clock) is given up as the system gives up on a slow tap:
// the press is replayed to the application, the tap is disabled, and its
// callback gets a tapDisabledByTimeout event. Nothing else disables it.
// Clicks made while a press waits are all kept, however quick: when a device
// let go of a button and pressed it again meanwhile, the answer reaches the
// server once that device lets go (or at the time-out, whichever is first),
// as the server would merge the clicks in between otherwise.
//
// Methods are thread-safe; the callback runs on the attached loop, never
// under the tap's lock.
class X11EventTap final : public EventTap {
public:
    static constexpr Duration timeout = std::chrono::seconds(1);

    // `service` runs the time-out of an unanswered press, on `clock`.
    static std::expected<std::unique_ptr<X11EventTap>, Error> create(const std::string& display,
                                                                    std::shared_ptr<X11InputShared> shared,
                                                                    std::shared_ptr<RunLoop> service,
                                                                    std::shared_ptr<Clock> clock, EventMask mask,
                                                                    Options options, Callback callback);
    ~X11EventTap() override;

    void attach(std::shared_ptr<RunLoop> loop) override;
    void detach() override;
    void setEnabled(bool enabled) override;
    bool isEnabled() const override;
    void invalidate() override;
    bool isValid() const override;

    struct State;

private:
    explicit X11EventTap(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace kestrilo::platform
