#pragma once

#include <vector>

#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

class ControlCommands;
class SimMenuBar;

// The menu bar's control commands: "menus" (the status items with their
// menus, the main menu, the activation policy, activations, hidden, about
// panels), "openStatusMenu" (opens a status item's menu as a click would,
// which brings it up to date, and answers it), "chooseMenuItem" (a "title"
// in the status menu, or a "path" of titles in the main menu), "typeKey" (a
// key equivalent with Command) and "reopen" (the user opens the application
// again). They run on the socket's loop, which is the program's main loop.
namespace SimMenuBarCommands {

std::vector<Subscription> registerAll(SimMenuBar& menuBar, ControlCommands& commands);

}  // namespace SimMenuBarCommands

}  // namespace kestrilo::platform
