#pragma once

#include <memory>
#include <string>

#include "platform/Desktop.h"
#include "platform/runtime/Clock.h"
#include "platform/sim/SimAccessibility.h"
#include "platform/sim/SimInput.h"
#include "platform/sim/SimMenuBar.h"
#include "platform/sim/SimWindowServer.h"
#include "platform/sim/SimWorkspace.h"

namespace kestrilo::platform {

class ControlCommands;

// The simulated desktop: one small deterministic world (input and taps,
// applications, windows and displays, Accessibility trust) in which the
// whole program runs. Tests drive it in-process through its parts; a
// running program exposes it through a ControlSocket serving commands().
// Other simulated parts (HID devices, panels) add their own commands to
// commands().
class SimDesktop final : public Desktop {
public:
    struct Options {
        std::shared_ptr<Clock> clock = systemClock();
        bool trusted = false;
        // Where opened addresses and files go besides the record; none keeps
        // them recorded only.
        SimWorkspace::AddressOpener addressOpener;

        // The real desktop's xdg-open when a graphical session is present.
        static Options fromEnvironment();
    };

    SimDesktop();
    explicit SimDesktop(Options options);
    ~SimDesktop() override;

    InputEvents& inputEvents() override { return input_; }
    Workspace& workspace() override { return workspace_; }
    WindowServer& windowServer() override { return windows_; }
    Accessibility& accessibility() override { return accessibility_; }
    MenuBar& menuBar() override { return menuBar_; }

    SimInput& input() { return input_; }
    SimWorkspace& apps() { return workspace_; }
    SimWindowServer& windows() { return windows_; }
    SimAccessibility& trust() { return accessibility_; }
    SimMenuBar& menus() { return menuBar_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // The command registry of the desktop, with the desktop's own commands.
    const std::shared_ptr<ControlCommands>& commands() const { return commands_; }

private:
    std::shared_ptr<Clock> clock_;
    SimAccessibility accessibility_;
    SimWindowServer windows_;
    SimWorkspace workspace_;
    SimInput input_;
    SimMenuBar menuBar_;
    std::shared_ptr<ControlCommands> commands_;
    std::vector<Subscription> ownCommands_;
};

}  // namespace kestrilo::platform
