#pragma once
// What the move to Applications needs of the shell's running-applications
// registry: the other running instances of this program, and a way to ask
// one to quit and, failing that, to force it. Main thread.

#include <cstdint>
#include <vector>

namespace kestrilo {

class RunningInstances {
public:
    virtual ~RunningInstances() = default;
    // The process ids of the other instances (never this process).
    [[nodiscard]] virtual std::vector<std::int32_t> others() = 0;
    // A normal quit request: the instance runs its own shutdown sequence.
    virtual void terminate(std::int32_t pid) = 0;
    [[nodiscard]] virtual bool hasTerminated(std::int32_t pid) = 0;
    virtual void forceTerminate(std::int32_t pid) = 0;
};

}  // namespace kestrilo
