#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/ActivationPolicy.h"
#include "platform/Menu.h"
#include "platform/StatusItem.h"

namespace kestrilo::platform {

// What the desktop shows of this application at the top of the screen: its
// status items, its main menu (shown while it is a regular application) and
// whether it is the active application. Main thread only.
class MenuBar {
public:
    // Handles an item's action that has no target; answers whether it did.
    using Responder = std::function<bool(std::string_view action)>;

    virtual ~MenuBar() = default;

    // A new status item, shown while the caller holds it.
    virtual std::shared_ptr<StatusItem> addStatusItem(double length) = 0;
    // Tells the bar that `item` or its menu changed (an image, a title, a
    // check mark). A bar that shows the items themselves needs no telling; one
    // that hands a copy of them to another process sends the new copy.
    virtual void statusItemChanged(StatusItem& item) { (void)item; }
    // A status item that a bar in front of this one (the session's panel)
    // shows in this bar's place. A bar that is driven from outside lists it
    // among its own, so that opening its menu and choosing from it reach the
    // item wherever it is shown; other bars have no use for it.
    virtual void adoptStatusItem(const std::shared_ptr<StatusItem>& item) { (void)item; }

    virtual void setMainMenu(std::shared_ptr<Menu> menu) = 0;
    virtual std::shared_ptr<Menu> mainMenu() const = 0;

    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activationPolicy() const = 0;

    // Makes this application the active one; with OverOtherApps::yes even
    // while the user works in another one.
    enum class OverOtherApps { no, yes };
    virtual void activate(OverOtherApps overOthers) = 0;

    // Hides the application's windows until it is activated again.
    virtual void hide() = 0;
    // The standard about panel: name, version and icon from the bundle.
    virtual void orderFrontStandardAboutPanel() = 0;

    // The end of the responder chain for target-less actions (the application
    // object installs itself); a key window's content is asked first.
    virtual void setApplicationResponder(Responder responder) = 0;
    virtual void setKeyWindowResponder(Responder responder) = 0;
};

}  // namespace kestrilo::platform
