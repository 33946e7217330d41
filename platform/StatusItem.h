#pragma once

#include <functional>
#include <memory>
#include <string>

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
    std::string accessibilityDescription;
    std::string toolTip;
    std::shared_ptr<Menu> menu;
    // What a click on the item does where the desktop's panel asks the item
    // (a primary activation) rather than opening its menu; nothing when empty.
    std::function<void()> activate;
};

}  // namespace kestrilo::platform
