#pragma once

#include <vector>

#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

class ControlCommands;
class SimDesktop;

// The simulated desktop's own control commands: the mouse ("press",
// "release", "move", "inject", "idle"), records ("posted", "delivered",
// "clearRecords"), taps ("taps", "disableTap"), the cursor ("cursor",
// "setCursor"), trust ("trust"), applications ("launch", "terminate",
// "activate", "frontmost", "apps", "wake", "opened"), windows and displays
// ("windows", "setWindows", "displays", "setDisplays"), and "ping" and
// "commands". The subscriptions keep them registered.
namespace SimDesktopCommands {

std::vector<Subscription> registerAll(SimDesktop& desktop, ControlCommands& commands);

}  // namespace SimDesktopCommands

}  // namespace kestrilo::platform
