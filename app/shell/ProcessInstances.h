#pragma once
// The other running instances as the process list shows them: processes of
// this user whose executable is a bundle's "Contents/MacOS/Kestrilo" (any
// copy of the program, wherever its bundle lies). Quitting is SIGTERM, which
// the program answers with its shutdown sequence; forcing is SIGKILL. A
// process that ended but was not yet reaped by its parent counts as ended.

#include <sys/types.h>

#include <filesystem>

#include "app/shell/RunningInstances.h"

namespace kestrilo {

class ProcessInstances : public RunningInstances {
public:
    explicit ProcessInstances(pid_t self, std::filesystem::path procRoot = "/proc")
        : self_(self), procRoot_(std::move(procRoot)) {}

    std::vector<std::int32_t> others() override;
    void terminate(std::int32_t pid) override;
    bool hasTerminated(std::int32_t pid) override;
    void forceTerminate(std::int32_t pid) override;

    // Whether `executable` is a bundle's program.
    [[nodiscard]] static bool isProgramOfABundle(const std::filesystem::path& executable);

private:
    pid_t self_;
    std::filesystem::path procRoot_;
};

}  // namespace kestrilo
