/*
 * Builds the simulated desktop from its parts and registers its own and the menu bar's commands in
 * one registry, keeping their subscriptions in its last member, so that they go before the parts
 * they act on.
 */
#include "platform/sim/SimDesktop.h"

#include "platform/posix/XdgOpen.h"
#include "platform/ControlCommands.h"
#include "platform/sim/SimDesktopCommands.h"
#include "platform/sim/SimMenuBarCommands.h"

namespace kestrilo::platform {

SimDesktop::Options SimDesktop::Options::fromEnvironment() {
    Options options;
    if (XdgOpen::desktopPresent()) {
        options.addressOpener = [opener = XdgOpen()](const std::string& target) {
            return opener.open(target).has_value();
        };
    }
    return options;
}

SimDesktop::SimDesktop() : SimDesktop(Options{}) {}

// Members initialise in the order the class declares them, so clock_, accessibility_ and windows_
// exist before input_ receives them.
SimDesktop::SimDesktop(Options options)
    : clock_(options.clock ? options.clock : systemClock()),
      accessibility_(options.trusted),
      workspace_(std::move(options.addressOpener)),
      input_(clock_, accessibility_, windows_),
      commands_(std::make_shared<ControlCommands>()) {
    ownCommands_ = SimDesktopCommands::registerAll(*this, *commands_);
    for (auto& command : SimMenuBarCommands::registerAll(menuBar_, *commands_)) ownCommands_.push_back(std::move(command));
}

SimDesktop::~SimDesktop() = default;

}  // namespace kestrilo::platform
