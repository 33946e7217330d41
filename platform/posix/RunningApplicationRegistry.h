#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DistributedNotificationCenter.h"
#include "platform/RunningApplications.h"

namespace kestrilo::platform {

// The running instances of this user's applications, kept in the runtime
// folder (RuntimeFolder): one entry file per instance in "apps" (pid, bundle
// identifier, executable, start time), on which its instance holds an
// exclusive flock for its whole life. An entry whose lock can be taken
// belongs to a process that has ended; it is dropped when found. Listing and
// registering happen under the exclusive flock of "launch.lock", so two
// instances started at the same moment see each other in one order only.
//
// Bringing another instance forward is a message of the desktop: the
// notification "com.mavendel.kestrilo.desktop.activate.<pid>", which that
// instance's desktop observes (activationName).
class RunningApplicationRegistry final : public RunningApplications {
public:
    // Receives one line per stale entry dropped or entry that cannot be read.
    using Report = std::function<void(const std::string& line)>;

    RunningApplicationRegistry(std::filesystem::path runtimeFolder,
                               std::shared_ptr<DistributedNotificationCenter> notifications, Report report = nullptr);
    ~RunningApplicationRegistry() override;

    std::vector<RunningApplication> registerAndList(const std::string& bundleIdentifier) override;
    bool activate(std::int32_t pid) override;

    std::vector<RunningApplication> list(const std::string& bundleIdentifier) override;

    // Through a pidfd opened for the listed instance (its start time checked,
    // so a reused process number is never signalled).
    bool terminate(std::int32_t pid) override;
    bool forceTerminate(std::int32_t pid) override;
    bool hasTerminated(std::int32_t pid) override;

    static std::string activationName(std::int32_t pid);

private:
    struct Entry {
        RunningApplication application;
        std::uint64_t startTime = 0;     // the process's start, in clock ticks since boot
        std::int64_t registeredAt = 0;   // monotonic nanoseconds, under the launch lock
    };
    std::vector<Entry> liveEntries();
    std::optional<Entry> entryOf(std::int32_t pid);
    enum class Ending { asked, forced };  // SIGTERM or SIGKILL
    bool signal(std::int32_t pid, Ending ending);

    std::filesystem::path folder_;
    std::shared_ptr<DistributedNotificationCenter> notifications_;
    Report report_;
    std::mutex mutex_;
    int ownEntry_ = -1;  // the flocked entry of this process, once registered
    std::filesystem::path ownPath_;
};

}  // namespace kestrilo::platform
