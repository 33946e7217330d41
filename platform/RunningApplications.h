#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/RunningApplication.h"

namespace kestrilo::platform {

// The instances of applications running for this user, across processes:
// what a second launch needs to find the first one and bring it forward.
// Any thread.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;

    // The live instances with `bundleIdentifier`, in the order they started,
    // this process included once it is registered. Taken under the launch
    // lock, and this process is registered under the same lock before it is
    // released, so of two instances that start at the same moment exactly
    // one sees the other.
    virtual std::vector<RunningApplication> registerAndList(const std::string& bundleIdentifier) = 0;

    // Brings that application forward ("activate the other application").
    virtual bool activate(std::int32_t pid) = 0;

    // The live instances with `bundleIdentifier`, without registering.
    virtual std::vector<RunningApplication> list(const std::string& bundleIdentifier) = 0;
    // Asks a listed instance to quit (it runs its own shutdown), or forces
    // it; false when it is no longer there to be asked.
    virtual bool terminate(std::int32_t pid) = 0;
    virtual bool forceTerminate(std::int32_t pid) = 0;
    [[nodiscard]] virtual bool hasTerminated(std::int32_t pid) = 0;
};

}  // namespace kestrilo::platform
