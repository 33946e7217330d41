#pragma once

#include <memory>

#include "platform/runtime/Executor.h"
#include "platform/runtime/QualityOfService.h"

namespace kestrilo::platform {

// The shared concurrent queues, one per quality of service: a few worker
// threads each, created on first use and kept for the life of the process.
// Blocks may run in any order and at the same time as one another.
class GlobalQueue final : public Executor {
public:
    static std::shared_ptr<GlobalQueue> get(QualityOfService qos);

    bool perform(Block block) override;
    QualityOfService qualityOfService() const { return qos_; }

    struct Pool;
    explicit GlobalQueue(QualityOfService qos);

private:
    QualityOfService qos_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace kestrilo::platform
