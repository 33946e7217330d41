#pragma once
// The open panel of a Linux session: the desktop portal's file chooser
// (org.freedesktop.portal.FileChooser.OpenFile on the session bus). The
// chosen item is the panel's OK, a cancelled or closed chooser its cancel;
// without a portal, or when it refuses the request, the answer is cancel,
// logged. Answers come on the main loop in its default mode, never inside
// begin(), exactly once: a chooser still open when this object goes is
// answered as cancelled. Only the portal's own Response counts, on the
// request path asked for or on the one OpenFile returned (an older portal
// ignores the handle token).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/OpenPanel.h"
#include "platform/dbus/BusThread.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

class PortalOpenPanel final : public OpenPanel {
public:
    using Report = std::function<void(const std::string& line)>;

    PortalOpenPanel(std::shared_ptr<BusThread> session, std::shared_ptr<RunLoop> mainLoop, Report report);
    ~PortalOpenPanel() override;

    void begin(OpenPanelRequest request, Completion completion) override;

    // The request's object path for `token` on the connection `uniqueName`.
    static std::string requestPath(const std::string& uniqueName, const std::string& token);

private:
    struct Pending;
    // Bus thread.
    void start(OpenPanelRequest request, Completion completion);
    // Takes the portal's Response on either request path of `pending` as its answer.
    void listen(Pending& pending);
    // Answers the request once (later ones find it gone) and stops listening.
    void finish(unsigned key, std::optional<std::filesystem::path> chosen);

    std::shared_ptr<BusThread> session_;
    std::shared_ptr<RunLoop> mainLoop_;
    Report report_;
    // Bus thread: the requests under way, by key.
    std::map<unsigned, std::unique_ptr<Pending>> pending_;
    unsigned nextKey_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::string portalOwner_;
    unsigned portalWatch_ = 0;
};

}  // namespace kestrilo::platform::dbus
