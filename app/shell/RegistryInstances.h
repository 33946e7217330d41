#pragma once
// The other running instances as the registry of running applications knows
// them: the live ones with this program's bundle identifier, asked to quit
// and forced through the registry, which never signals a process number that
// another process has taken since.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/RunningInstances.h"
#include "platform/RunningApplications.h"

namespace kestrilo {

class RegistryInstances : public RunningInstances {
public:
    RegistryInstances(platform::RunningApplications& registry, std::string bundleIdentifier, std::int32_t self)
        : registry_(registry), bundleIdentifier_(std::move(bundleIdentifier)), self_(self) {}

    std::vector<std::int32_t> others() override;
    void terminate(std::int32_t pid) override { (void)registry_.terminate(pid); }
    bool hasTerminated(std::int32_t pid) override { return registry_.hasTerminated(pid); }
    void forceTerminate(std::int32_t pid) override { (void)registry_.forceTerminate(pid); }

private:
    platform::RunningApplications& registry_;
    std::string bundleIdentifier_;
    std::int32_t self_;
};

}  // namespace kestrilo
