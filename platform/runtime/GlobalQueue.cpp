/*
 * Runs blocks on small pools of worker threads, one pool per quality of service. get creates a
 * queue on first request and hands out the same one afterwards; perform appends to the pool's
 * deque and wakes a worker. Blocks are taken in the order they were queued but run in parallel, so
 * they may finish in any order.
 */
#include "platform/runtime/GlobalQueue.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/Thread.h"

namespace kestrilo::platform {

struct GlobalQueue::Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Block> blocks;

    void work() {
        for (;;) {
            Block block;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [this] { return !blocks.empty(); });
                // The block is moved out so that it runs with the lock released: other workers can
                // go on, and the block itself may call perform on this queue.
                block = std::move(blocks.front());
                blocks.pop_front();
            }
            block();
        }
    }
};

GlobalQueue::GlobalQueue(QualityOfService qos) : qos_(qos), pool_(std::make_shared<Pool>()) {
    // hardware_concurrency may answer 0 when it cannot tell; the clamp still gives 2 workers, and
    // 16 cores give 4.
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) {
        std::string name = "Kestrilo global " + std::string(toString(qos));
        // The workers live as long as the process; they hold the pool.
        Thread::start(std::move(name), qos, [pool = pool_] { pool->work(); }).detach();
    }
}

std::shared_ptr<GlobalQueue> GlobalQueue::get(QualityOfService qos) {
    static std::mutex mutex;
    static std::array<std::shared_ptr<GlobalQueue>, 5> queues;
    static constexpr std::array order{QualityOfService::background, QualityOfService::utility,
                                      QualityOfService::standard, QualityOfService::userInitiated,
                                      QualityOfService::userInteractive};
    std::size_t slot = static_cast<std::size_t>(std::find(order.begin(), order.end(), qos) - order.begin());
    // A value outside the table falls back to slot 2, the standard queue, which is then built with
    // that quality and not the one passed in.
    if (slot >= order.size()) slot = 2;
    std::lock_guard lock(mutex);
    if (!queues[slot]) queues[slot] = std::make_shared<GlobalQueue>(order[slot]);
    return queues[slot];
}

bool GlobalQueue::perform(Block block) {
    {
        std::lock_guard lock(pool_->mutex);
        pool_->blocks.push_back(std::move(block));
    }
    pool_->ready.notify_one();
    return true;
}

}  // namespace kestrilo::platform
