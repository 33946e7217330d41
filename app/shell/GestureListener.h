#pragma once
// What the application does with every event of the gesture engine: the
// statistics count it, and an open settings page shows it live.
//
// heard() runs on the input thread for every event. The statistics see each
// one. The page is reached through the main loop, and only what it can draw
// is handed over: while no page is there (setPageShown(false)), "move"
// events stay on the input thread; while one is, at most one "move" waits
// for the main loop at a time, and a newer one takes its place, so the page
// draws the latest motion at its own pace. Every other phase ("down", "up",
// "passthrough") goes to the main loop as it comes, and the page sees all
// events in the order the engine sent them (a waiting "move" is shown before
// the event that followed it, or dropped for a newer one).
//
// In the steady state of a held gesture (moves only), heard() allocates
// nothing and wakes the main loop at most once per move it can draw.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/gesture/GestureEvent.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class StatsStore;

class GestureListener : public std::enable_shared_from_this<GestureListener> {
public:
    // Shows one event on the page; called on `mainLoop`.
    using Show = std::function<void(const GestureEvent&)>;

    // `stats` may be null (nothing is counted).
    static std::shared_ptr<GestureListener> create(std::shared_ptr<StatsStore> stats,
                                                   std::shared_ptr<platform::Clock> clock,
                                                   std::shared_ptr<platform::RunLoop> mainLoop, Show show);
    GestureListener(const GestureListener&) = delete;
    GestureListener& operator=(const GestureListener&) = delete;

    // The input thread: one event of the engine.
    void heard(const GestureEvent& event);

    // Any thread: whether a page is there to draw "move" events.
    void setPageShown(bool shown) { pageShown_.store(shown, std::memory_order_relaxed); }
    [[nodiscard]] bool pageShown() const { return pageShown_.load(std::memory_order_relaxed); }

private:
    GestureListener(std::shared_ptr<StatsStore> stats, std::shared_ptr<platform::Clock> clock,
                    std::shared_ptr<platform::RunLoop> mainLoop, Show show);
    void heardMove(const GestureEvent& event);
    void runMove();
    void runOther(const GestureEvent& event);
    // Main loop, under lock_: the waiting move when its turn has come (no
    // other event sent before it is still on its way). Shows it outside.
    bool takeDueMove();

    const std::shared_ptr<StatsStore> stats_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::RunLoop> mainLoop_;
    const Show show_;
    std::atomic<bool> pageShown_{false};

    // Moves are tagged with how many other events were sent before them; a
    // move may be shown once exactly that many have been shown.
    std::mutex lock_;
    std::optional<GestureEvent> move_;  // the waiting move
    std::uint64_t moveTag_ = 0;         // its tag
    bool moveQueued_ = false;           // a block for moves is queued and has not run
    std::uint64_t othersSent_ = 0;      // events other than moves handed to the main loop
    std::uint64_t othersShown_ = 0;     // of those, how many have run on the main loop
    GestureEvent shown_;                // main loop: room reused for the move being shown
};

}  // namespace kestrilo
