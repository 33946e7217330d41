#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/Menu.h"

namespace kestrilo::platform {

// An item of the system status bar: its button's image and tool tip, and
// the menu it opens. The status bar shows it while its owner holds it.
// Main thread only.
struct StatusItem {
    // The length of an item as wide as the bar is high.
    static constexpr double squareLength = -2;

    double length = squareLength;
    Image image;
    // Only the image's alpha counts; the bar colours it.
    bool imageIsTemplate = false;
    // The same picture drawn at other sizes (template alike), for a bar that
    // draws the item larger or smaller than `image` and would blur a scaled copy.
    std::vector<Image> representations;
    std::string accessibilityDescription;
    std::string toolTip;
    std::shared_ptr<Menu> menu;
    // What a click on the item does where the desktop's panel asks the item
    // (a primary activation) rather than opening its menu; nothing when empty.
    std::function<void()> activate;

    // Whether the desktop's panel shows the item: `shown` with its menu;
    // `withoutMenu` where the panel shows the item but asks it to show its
    // menu itself (ContextMenu), which only the item's activation answers;
    // `notShown` where no panel takes the item (no host on the session bus,
    // or the host went away).
    enum class Presence { shown, withoutMenu, notShown };
    // Told on the main loop whenever the presence changes; a bar that always
    // shows its items never calls it.
    std::function<void(Presence)> presenceChanged;
};

}  // namespace kestrilo::platform
