#pragma once
// The input thread "Kestrilo input": its run loop, the session event tap for
// the back and forward buttons, and the one hold in progress. Presses,
// releases and motion of the mouse service's buttons arrive from its HID
// thread and are handed over; every hold decision is made on the input thread.
//
// Each hold is reported step by step through `emit` ("down", "move" at most
// every 0.016 s, "up" with or without a result, "passthrough" while paused),
// and a fired result's action goes to `perform`. A hold that lasts 8 s is
// abandoned. The cursor is detached from the mouse during a back or forward
// hold when freeze-cursor is on, and attached again on every way out.
//
// Threads: start, stop and update are called on the main thread; press,
// release and externalMove on any thread (they are dropped while the loop
// does not run); holding() and runLoop() on any thread. The hooks run on the
// input thread. Everything else is confined to the input thread.
//
// Each start runs a fresh session with its own run loop; a session whose
// thread did not finish within 2 s at stop is left to finish on its own and
// keeps what it uses alive until then.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/gesture/EngineConfig.h"
#include "core/gesture/GestureEvent.h"
#include "core/model/GestureAction.h"
#include "platform/InputEvents.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class InputLoop {
public:
    struct Hooks {
        // Receives every event.
        std::function<void(const GestureEvent&)> emit;
        // Asked at each press whether the engine is paused, with the loop's
        // current configuration.
        std::function<bool(const EngineConfig&)> shouldPause;
        // The name shown in a "passthrough" event.
        std::function<std::optional<std::string>()> foregroundName;
        // Performs a fired action, with the id of the device whose button made it.
        std::function<void(const GestureAction&, const std::optional<std::string>& source)> perform;
    };

    static constexpr std::string_view threadName = "Kestrilo input";
    static constexpr platform::Duration watchdogDelay = std::chrono::seconds(8);
    static constexpr double moveEventSpacing = 0.016;  // seconds of uptime
    static constexpr platform::Duration stopWait = std::chrono::seconds(2);

    // The buttons that come from the mouse service; "back" and "forward"
    // come from the event tap.
    static const std::set<std::string, std::less<>>& externalButtons();

    InputLoop(EngineConfig config, platform::InputEvents& input,
              std::shared_ptr<platform::Clock> clock = platform::systemClock());
    ~InputLoop();  // stops
    InputLoop(const InputLoop&) = delete;
    InputLoop& operator=(const InputLoop&) = delete;

    // Set once, before start (a later call hands them to the running loop).
    void setHooks(Hooks hooks);

    // Starts the input thread and installs the tap; answers whether the tap
    // is installed (true at once when already started). Blocks until the
    // input thread has answered. A failed start leaves no thread behind.
    bool start();
    // Ends any hold silently, stops the input run loop and waits for it at
    // most 2 s of the clock; attaches the cursor again when it was detached.
    void stop();
    // Abandons the hold in progress (its "up" without a result), forgets
    // every swallow and pass-through decision, replaces the configuration and
    // enables the tap exactly when gestures are on. Before start it only
    // replaces the configuration, which the next start uses.
    void update(EngineConfig config);

    // A mouse-service button went down or up (button id, and the device id
    // at a press). A press is ignored while gestures are off; a release
    // never is.
    void press(std::string button, std::optional<std::string> source);
    void release(std::string button);
    // Motion of a held mouse-service button, in points (tenths of a millimetre).
    void externalMove(double dx, double dy);
    // The mouse service lost track of a held button (no release will come):
    // a hold of that button is abandoned as the watchdog abandons one, so
    // that the next press starts a fresh hold.
    void abandonHold(std::string button);

    // A hold is in progress (read under the hold lock).
    [[nodiscard]] bool holding() const;
    // The input run loop while the tap is installed and the loop runs.
    [[nodiscard]] std::shared_ptr<platform::RunLoop> runLoop() const;

    struct Session;
    struct Shared;

private:
    std::shared_ptr<Session> current() const;

    platform::InputEvents& input_;
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<Shared> shared_;
    EngineConfig config_;  // main thread: what the next start uses
    Hooks hooks_;          // main thread: what the next start uses
};

}  // namespace kestrilo
