#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/runtime/ObserverList.h"

namespace kestrilo::platform {

// The running applications of the simulated desktop and a record of
// everything the program asked to open. Addresses and files are also handed
// to `addressOpener` when one is set (the real desktop's xdg-open).
class SimWorkspace final : public Workspace {
public:
    struct OpenRequest {
        enum class Kind { url, file, application };
        Kind kind;
        std::string target;
        std::vector<std::string> arguments;
        bool operator==(const OpenRequest&) const = default;
    };
    enum class Activation { leaveFront, bringToFront };
    using AddressOpener = std::function<bool(const std::string&)>;

    explicit SimWorkspace(AddressOpener addressOpener = nullptr);

    std::optional<RunningApplication> frontmostApplication() const override;
    std::vector<RunningApplication> runningApplications() const override;
    bool activate(std::int32_t pid) override;
    Subscription observe(Event event, std::shared_ptr<RunLoop> deliverOn,
                         std::function<void(const Notification&)> handler) override;
    bool openURL(const std::string& address) override;
    bool openFile(const std::string& path) override;
    void openApplication(const std::string& path, OpenConfiguration configuration,
                         OpenCompletion completion) override;
    std::optional<Image> iconForFile(const std::string& path) override;

    // The world. launch() replaces an application with the same pid.
    void launch(RunningApplication application, Activation activation = Activation::bringToFront);
    bool terminate(std::int32_t pid);
    // No application in front (none is frontmost until one is activated).
    void clearFrontmost();
    void wake();

    std::vector<OpenRequest> opened() const;
    // Opening this application fails with `message`.
    void failOpening(const std::string& path, std::string message);
    // No icon can be made for this file.
    void failIcon(const std::string& path);

private:
    void notify(Event event, const std::optional<RunningApplication>& application);

    mutable std::mutex mutex_;
    std::vector<RunningApplication> applications_;
    std::optional<std::int32_t> front_;
    std::vector<OpenRequest> opened_;
    std::vector<std::pair<std::string, std::string>> openFailures_;
    std::set<std::string> iconFailures_;
    AddressOpener addressOpener_;
    ObserverList<Event, Notification> observers_;
};

}  // namespace kestrilo::platform
