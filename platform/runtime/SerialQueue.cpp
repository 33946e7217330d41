/*
 * Runs blocks in order on a thread of its own, which turns a RunLoop from construction until the
 * destructor stops it.
 */
#include "platform/runtime/SerialQueue.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/runtime/Thread.h"

namespace kestrilo::platform {

SerialQueue::SerialQueue(std::string label, QualityOfService qos, std::shared_ptr<Clock> clock)
    : loop_(RunLoop::create(label, std::move(clock))), qos_(qos) {
    // The thread's own reference keeps the loop alive when a detached thread outlasts the queue.
    thread_ = Thread::start(std::move(label), qos, [loop = loop_] { loop->run(); });
}

SerialQueue::~SerialQueue() {
    loop_->stop();
    if (loop_->isCurrent()) {
        // The last owner let go from inside one of the queue's own blocks.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::drain() {
    if (loop_->isCurrent()) {
        std::fprintf(stderr, "SerialQueue '%s': drain() from its own thread\n", label().c_str());
        std::abort();
    }
    std::promise<void> done;
    auto ran = done.get_future();
    // A finished loop refuses the block, so nothing would ever end the wait.
    if (!loop_->perform([&done] { done.set_value(); })) return;
    ran.wait();
}

}  // namespace kestrilo::platform
