#pragma once
// The notification area of an X11 panel that speaks only the older system
// tray protocol (XEmbed), where no status-item host takes the item: a small
// window of the program's own, docked into the panel, showing the item's
// picture. A click on it does what the item's activation does; the tray
// has no menu of the item's, so the settings window offers what that menu
// would.
//
// Main thread only.

#include <functional>
#include <string>
#include <vector>

#include "platform/Image.h"

namespace kestrilo::platform {

class SystemTray {
public:
    struct Icon {
        // The picture at several sizes; the tray's size picks one, scaled
        // to fit where none matches.
        std::vector<Image> pictures;
        std::string title;
        std::function<void()> clicked;  // on the main loop
    };

    virtual ~SystemTray() = default;

    // Docks the icon into the tray when there is one, now and whenever a tray
    // comes (again), until hide(). Answers whether a tray takes it now.
    virtual bool show(Icon icon) = 0;
    virtual void hide() = 0;
    // Told on the main loop when a tray comes or goes while the icon is shown.
    virtual void onDockedChanged(std::function<void(bool docked)> handler) = 0;
};

}  // namespace kestrilo::platform
