#pragma once
// Runs one blocking call on a named thread of its own, so that a test can see
// it wait (ClockSemaphore::sleepers) and move the clock meanwhile.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app/mouse/ClockSemaphore.h"
#include "platform/runtime/Thread.h"

namespace kestrilo::testing {

template <class Result>
class NamedThread {
public:
    template <class F>
    NamedThread(std::string name, F f) : name_(name) {
        std::packaged_task<Result()> task(std::move(f));
        result_ = task.get_future();
        thread_ = platform::Thread::start(std::move(name), platform::QualityOfService::standard,
                                          [task = std::move(task)]() mutable { task(); });
    }
    ~NamedThread() {
        if (thread_.joinable()) thread_.join();
    }
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    // Whether the thread now waits on a semaphore with that purpose.
    bool awaitWaiting(const std::string& purpose) {
        return ClockSemaphore::awaitSleepers(
            [&](const auto& list) {
                for (const auto& s : list) {
                    if (s.thread == name_ && s.purpose == purpose) return true;
                }
                return false;
            },
            std::chrono::seconds(20));
    }
    // Whether the call has returned, without waiting.
    bool finished() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    Result get() {
        Result r = result_.get();
        if (thread_.joinable()) thread_.join();
        return r;
    }

private:
    std::string name_;
    std::future<Result> result_;
    std::thread thread_;
};

}  // namespace kestrilo::testing
