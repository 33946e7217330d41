#pragma once
// A counting semaphore whose timed waits read an injected clock. With the
// system clock a wait sleeps until its deadline; with a ManualClock it sleeps
// until a signal or until the clock is moved past the deadline, so that tests
// decide when a time-out happens.
//
// Threads blocked in a timed wait are listed process-wide (thread name, the
// semaphore's purpose, the deadline): a test driver that moves a ManualClock
// reads the list to learn that a thread waits, and for what, before it moves
// time on. Nothing in the program reads it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo {

class ClockSemaphore {
public:
    ClockSemaphore(std::shared_ptr<platform::Clock> clock, std::string purpose);
    ~ClockSemaphore();
    ClockSemaphore(const ClockSemaphore&) = delete;
    ClockSemaphore& operator=(const ClockSemaphore&) = delete;

    // Any thread.
    void signal();
    // Takes one signal; true when one came before `deadline` on the clock.
    [[nodiscard]] bool waitUntil(platform::Instant deadline);
    // Takes one signal without a deadline.
    void wait();

    [[nodiscard]] const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

    struct Sleeper {
        std::uint64_t serial = 0;  // one per wait
        std::string thread;        // the waiting thread's full name
        std::string purpose;
        const platform::Clock* clock = nullptr;
        platform::Instant deadline;
        bool signalled = false;  // a signal came and the thread is about to take it
    };
    // The timed waits in progress, oldest first.
    [[nodiscard]] static std::vector<Sleeper> sleepers();
    // Blocks until `until` holds for the list of sleepers or `limit` of real
    // time has passed; answers whether it held.
    static bool awaitSleepers(const std::function<bool(const std::vector<Sleeper>&)>& until,
                              std::chrono::milliseconds limit);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t count = 0;
    };

    std::shared_ptr<platform::Clock> clock_;
    std::string purpose_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::Subscription advanced_;
};

}  // namespace kestrilo
