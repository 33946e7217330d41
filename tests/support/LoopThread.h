#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"

namespace kestrilo::testing {

// A RunLoop running on a thread of its own, for tests: sync() waits (without
// sleeping) until everything performed before it has run, so a test can
// advance a ManualClock, sync and look. Stops and joins on destruction.
class LoopThread {
public:
    explicit LoopThread(std::string name,
                        std::shared_ptr<platform::Clock> clock = platform::systemClock(),
                        platform::QualityOfService qos = platform::QualityOfService::standard)
        : loop_(platform::RunLoop::create(name, std::move(clock))) {
        thread_ = platform::Thread::start(std::move(name), qos, [loop = loop_] { loop->run(); });
    }
    ~LoopThread() { join(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    const std::shared_ptr<platform::RunLoop>& loop() const { return loop_; }
    platform::RunLoop* operator->() const { return loop_.get(); }

    // Answers false when the loop has finished.
    bool sync() {
        std::promise<void> done;
        auto ran = done.get_future();
        if (!loop_->perform([&done] { done.set_value(); })) return false;
        ran.wait();
        return true;
    }

    // Runs `f` on the loop thread and answers its result.
    template <class F>
    auto call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        loop_->perform([&task] { task(); });
        return result.get();
    }

    void join() {
        if (thread_.joinable()) {
            loop_->stop();
            thread_.join();
        }
    }

private:
    std::shared_ptr<platform::RunLoop> loop_;
    std::thread thread_;
};

}  // namespace kestrilo::testing
