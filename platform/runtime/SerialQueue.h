#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/Executor.h"
#include "platform/runtime/QualityOfService.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {

// A named serial queue: one thread of its own (named after the label) that
// runs the blocks one at a time in the order they were queued.
// Destroying the queue stops its thread; blocks not yet run are dropped.
class SerialQueue final : public Executor {
public:
    SerialQueue(std::string label, QualityOfService qos, std::shared_ptr<Clock> clock = systemClock());
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    bool perform(Block block) override { return loop_->perform(std::move(block)); }
    void async(Block block) { perform(std::move(block)); }

    // For tests and shutdown: returns once every block queued before the call
    // has run. Must not be called from the queue itself.
    void drain();

    const std::string& label() const { return loop_->name(); }
    QualityOfService qualityOfService() const { return qos_; }
    // The queue's loop, for timers that fire on the queue.
    const std::shared_ptr<RunLoop>& loop() const { return loop_; }

private:
    std::shared_ptr<RunLoop> loop_;
    QualityOfService qos_;
    std::thread thread_;
};

}  // namespace kestrilo::platform
