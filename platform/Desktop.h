#pragma once

#include "platform/Accessibility.h"
#include "platform/InputEvents.h"
#include "platform/MenuBar.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace kestrilo::platform {

// The desktop the program runs on: what the application layer is handed
// instead of reaching for global system services. The simulated desktop
// (platform/sim/SimDesktop.h) is one.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual InputEvents& inputEvents() = 0;
    virtual Workspace& workspace() = 0;
    virtual WindowServer& windowServer() = 0;
    virtual Accessibility& accessibility() = 0;
    virtual MenuBar& menuBar() = 0;
    // Whether the desktop's scrolling follows the system scroll speed that
    // the program reads and writes (X has no such speed).
    virtual bool followsScrollSpeed() const { return true; }
};

}  // namespace kestrilo::platform
