#pragma once

#include "platform/Workspace.h"
#include "platform/posix/XdgOpen.h"

namespace kestrilo::platform {

// What a Linux session opens without its window manager: addresses and
// files are handed to xdg-open. It knows no applications (the X11 workspace
// reads those from the window manager and opens them itself), makes no
// icons (nothing here reads an icon theme) and sends no wake notification
// (logind's comes through the session's D-Bus, DbusWorkspace).
// Every member is callable from any thread.
class XdgWorkspace final : public Workspace {
public:
    explicit XdgWorkspace(XdgOpen opener = XdgOpen()) : opener_(std::move(opener)) {}

    std::optional<RunningApplication> frontmostApplication() const override { return std::nullopt; }
    std::vector<RunningApplication> runningApplications() const override { return {}; }
    bool activate(std::int32_t) override { return false; }
    Subscription observe(Event, std::shared_ptr<RunLoop>, std::function<void(const Notification&)>) override {
        return {};
    }
    bool openURL(const std::string& address) override { return opener_.open(address).has_value(); }
    bool openFile(const std::string& path) override { return opener_.open(path).has_value(); }
    void openApplication(const std::string& path, OpenConfiguration configuration,
                         OpenCompletion completion) override;
    std::optional<Image> iconForFile(const std::string&) override { return std::nullopt; }

private:
    XdgOpen opener_;
};

}  // namespace kestrilo::platform
