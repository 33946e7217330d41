#pragma once
// What the application talks to: one input loop and one foreground guard,
// wired together. The engine pauses (passes gesture buttons through) while a
// listed game, or with full-screen pausing on a full-screen application, is
// in front; fired actions go to the action runner.
//
// Main thread: construction, start, stop, apply, setOnGesture and isRunning.
// press and release come from the mouse service's HID thread and are handed
// to the input thread. onGesture runs on the input thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/input/ActionRunner.h"
#include "app/input/ForegroundGuard.h"
#include "app/input/InputLoop.h"
#include "core/gesture/GestureEvent.h"
#include "core/model/AppSettings.h"
#include "platform/Desktop.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class GestureEngine {
public:
    using OnGesture = std::function<void(const GestureEvent&)>;

    // Nothing runs yet. `actions` performs what fires; `clock` drives the
    // input thread's timers and the spacing of "move" events; the guard
    // samples on `mainLoop`.
    GestureEngine(const AppSettings& settings, platform::Desktop& desktop, std::shared_ptr<ActionRunner> actions,
                  std::shared_ptr<platform::Clock> clock = platform::systemClock(),
                  std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::main());
    ~GestureEngine();
    GestureEngine(const GestureEngine&) = delete;
    GestureEngine& operator=(const GestureEngine&) = delete;

    // Receives every event of the engine, on the input thread.
    void setOnGesture(OnGesture handler);

    // Starts the input loop and, when its tap is installed, the guard;
    // answers whether the engine runs (true at once when it already does).
    bool start();
    // Stops the input loop, then the guard.
    void stop();
    // The new settings: the guard's full-screen check, then the loop's
    // configuration (which abandons a hold in progress).
    void apply(const AppSettings& settings);

    // A mouse-service button went down (with the id of its mouse) or up.
    void press(std::string button, std::optional<std::string> source);
    void release(std::string button);

    [[nodiscard]] bool isRunning() const { return isRunning_; }
    InputLoop& input() { return input_; }
    ForegroundGuard& guardian() { return guardian_; }

private:
    // The handler is replaced whole, never changed in place: an event takes
    // a reference to the current one under the lock and calls it outside, so
    // that emitting copies no callable (and allocates nothing) and a handler
    // set meanwhile takes effect from the next event.
    struct Handler {
        std::mutex lock;
        std::shared_ptr<const OnGesture> onGesture;
    };

    std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
    bool isRunning_ = false;
    ForegroundGuard guardian_;
    InputLoop input_;
};

}  // namespace kestrilo
