#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/DistributedNotificationCenter.h"

namespace kestrilo::platform {

// Distributed notifications over datagram Unix sockets in the runtime folder
// (RuntimeFolder): each observer binds one socket in its "notify" folder,
// named after a digest of the notification's name; a post sends the name to
// every socket of that digest. A receiver takes a datagram only when the
// kernel vouches (SCM_CREDENTIALS) that its sender runs as this user and the
// name matches the observed one exactly; anything else is refused and
// reported. A socket left by an observer that has gone is removed by the
// next post that finds nobody reading it. Every descriptor is close-on-exec.
class SocketNotificationCenter final : public DistributedNotificationCenter {
public:
    // Receives one line for every datagram refused (no credentials, another
    // user, another name, too long), on the observer's loop.
    using Report = std::function<void(const std::string& line)>;

    static constexpr std::size_t maxName = 256;

    SocketNotificationCenter(std::filesystem::path runtimeFolder, Report report = nullptr);

    void post(const std::string& name) override;
    Subscription observe(const std::string& name, std::shared_ptr<RunLoop> deliverOn,
                         std::function<void()> handler) override;

    const std::filesystem::path& folder() const { return folder_; }
    // The file-name prefix of a name's sockets.
    static std::string digest(const std::string& name);

private:
    std::filesystem::path folder_;
    Report report_;
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace kestrilo::platform
