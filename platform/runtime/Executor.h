#pragma once

#include <functional>

namespace kestrilo::platform {

using Block = std::move_only_function<void()>;

// Something that runs blocks later: a RunLoop, a SerialQueue, a global queue.
class Executor {
public:
    virtual ~Executor() = default;
    // Schedules `block`; thread-safe. Answers false, and destroys the block
    // without running it, once the executor has finished.
    virtual bool perform(Block block) = 0;
};

}  // namespace kestrilo::platform
