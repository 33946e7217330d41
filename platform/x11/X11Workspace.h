#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/Workspace.h"

namespace kestrilo::platform {

// The running applications of an X session, as its window manager publishes
// them (EWMH). Applications are opened here (launchApplication: a desktop
// entry through GIO, a bundle's executable), with the completion on a global
// queue; addresses, files, icons and the wake notification are left to
// another workspace (`opener`: the desktop's xdg-open road).
//
// An application is the process of a managed window: its _NET_WM_PID (none
// for a window of another machine, by WM_CLIENT_MACHINE), its executable from
// /proc/PID/exe, and its WM_CLASS class as both its name and its identifier.
// The frontmost one is that of _NET_ACTIVE_WINDOW, the frontmost window
// (a window without a process still gives its name, with pid 0, and one
// without a name either is still an application in front). Activation, launch and termination are
// read from the root window's _NET_ACTIVE_WINDOW and _NET_CLIENT_LIST changes
// on the `service` loop, which must run while anything observes; activate()
// asks the window manager to bring a window of that process forward.
// runningApplications() and activate() answer from the client list as the
// service loop last read it (X11ClientList: only windows new to the list are
// asked about, a batch per turn of the service loop, so that a list gaining
// thousands of ids keeps the loop serving), without a request to the server
// of their own.
// Every member is callable from any thread.
class X11Workspace final : public Workspace {
public:
    static std::expected<std::unique_ptr<X11Workspace>, Error> open(const std::string& display,
                                                                    std::shared_ptr<RunLoop> service,
                                                                    Workspace& opener);
    ~X11Workspace() override;

    std::optional<RunningApplication> frontmostApplication() const override;
    std::optional<std::uint32_t> frontmostWindow() const override;
    std::vector<RunningApplication> runningApplications() const override;
    bool activate(std::int32_t pid) override;
    Subscription observe(Event event, std::shared_ptr<RunLoop> deliverOn,
                         std::function<void(const Notification&)> handler) override;
    bool openURL(const std::string& address) override;
    bool openFile(const std::string& path) override;
    void openApplication(const std::string& path, OpenConfiguration configuration,
                         OpenCompletion completion) override;
    std::optional<Image> iconForFile(const std::string& path) override;

    struct Impl;

private:
    explicit X11Workspace(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrilo::platform
