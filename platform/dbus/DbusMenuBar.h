#pragma once
// The menu bar of a Linux desktop whose panel shows status items over the
// session bus: each status item is a StatusNotifierItem registered with the
// session's StatusNotifierWatcher, its image as pixmap data and its menu
// exported as a com.canonical.dbusmenu menu. A click in the panel's menu
// runs the item on the main loop as a click in the simulated menu does: its
// target, or its action along the responder chain (key window, then the
// application). Everything else of the menu bar (the main menu, activation,
// the responders' other uses) is the desktop's own bar's, to which it is
// passed on; that bar also adopts each status item, so that what drives it
// (the simulated desktop's control socket) opens and chooses in the item's
// menu as the panel does.
//
// Main thread, like every menu bar; the bus side runs on the bus thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MenuBar.h"
#include "platform/dbus/BusThread.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform::dbus {

class StatusNotifier;

class DbusMenuBar final : public MenuBar {
public:
    using Report = std::function<void(const std::string& line)>;

    DbusMenuBar(MenuBar& desktopBar, std::shared_ptr<BusThread> session, std::shared_ptr<RunLoop> mainLoop,
                Report report);
    ~DbusMenuBar() override;

    std::shared_ptr<StatusItem> addStatusItem(double length) override;
    void statusItemChanged(StatusItem& item) override;
    void setMainMenu(std::shared_ptr<Menu> menu) override { bar_.setMainMenu(std::move(menu)); }
    std::shared_ptr<Menu> mainMenu() const override { return bar_.mainMenu(); }
    void setActivationPolicy(ActivationPolicy policy) override { bar_.setActivationPolicy(policy); }
    ActivationPolicy activationPolicy() const override { return bar_.activationPolicy(); }
    void activate(OverOtherApps overOthers) override { bar_.activate(overOthers); }
    void hide() override { bar_.hide(); }
    void orderFrontStandardAboutPanel() override { bar_.orderFrontStandardAboutPanel(); }
    void setApplicationResponder(Responder responder) override;
    void setKeyWindowResponder(Responder responder) override;

    // The bus name under which the status item at `index` is registered
    // ("org.kde.StatusNotifierItem-<pid>-<n>"), or "" when there is none.
    [[nodiscard]] std::string busName(std::size_t index = 0) const;

    // The action chain of a chosen item, shared with the bus side.
    struct Responders {
        Responder keyWindow;
        Responder application;
    };

private:
    MenuBar& bar_;
    std::shared_ptr<BusThread> session_;
    std::shared_ptr<RunLoop> mainLoop_;
    Report report_;
    std::shared_ptr<Responders> responders_ = std::make_shared<Responders>();
    struct Held {
        std::weak_ptr<StatusItem> item;
        std::weak_ptr<StatusNotifier> notifier;
    };
    std::vector<Held> held_;
    int added_ = 0;
};

}  // namespace kestrilo::platform::dbus
