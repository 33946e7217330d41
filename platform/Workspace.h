#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Image.h"
#include "platform/RunningApplication.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

// The running applications, the frontmost one, and opening things.
// Every member is callable from any thread.
class Workspace {
public:
    enum class Event {
        didActivateApplication,
        didLaunchApplication,
        didTerminateApplication,
        didWake,
    };
    struct Notification {
        Event event;
        std::optional<RunningApplication> application;  // none for didWake
    };
    struct OpenConfiguration {
        std::vector<std::string> arguments;
        bool activates = true;
    };
    // The failure, or nothing on success; runs on a thread of the system's choice.
    using OpenCompletion = std::move_only_function<void(std::optional<Error>)>;

    virtual ~Workspace() = default;

    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    // The window the frontmost application is in front through (its number
    // in the window list), where the desktop says which: the full-screen
    // rule judges that window even when nothing is known of its process.
    virtual std::optional<std::uint32_t> frontmostWindow() const { return std::nullopt; }
    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // Brings a running application to the front; false when there is none with `pid`.
    virtual bool activate(std::int32_t pid) = 0;

    // `handler` runs on `deliverOn` for every notification of `event`, until
    // the subscription ends (no call after it ended on that loop's thread).
    virtual Subscription observe(Event event, std::shared_ptr<RunLoop> deliverOn,
                                 std::function<void(const Notification&)> handler) = 0;

    // Hands an address or a file to the application that opens it; answers
    // whether it could be handed over (not whether it opened).
    virtual bool openURL(const std::string& address) = 0;
    virtual bool openFile(const std::string& path) = 0;
    virtual void openApplication(const std::string& path, OpenConfiguration configuration,
                                 OpenCompletion completion) = 0;

    virtual std::optional<Image> iconForFile(const std::string& path) = 0;
};

}  // namespace kestrilo::platform
