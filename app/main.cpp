// Kestrilo: the application on the simulated desktop.
//
//   Kestrilo [--background] [--preview-battery-alert] [--update-failed VERSION]
//            [--scenario FILE] [kestrilo://...]
//
// The entry point creates the application object and one AppDelegate, makes
// the application an accessory one (no Dock icon, the status item only) and
// runs the main loop; everything else happens in the delegate once the loop
// runs. The mice are the virtual ones of the scenario (by default the
// bundle's Resources/sim/devices.json) unless KESTRILO_HID is "hidraw", which
// selects the real Linux HID devices. The desktop's control socket
// (sim-control.sock in the data folder) lets kestrilo-simctl drive it.
//
// SIGINT and SIGTERM end it through the same shutdown as the menu's Quit.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/shell/AppDelegate.h"
#include "core/shell/CommandLine.h"
#include "core/store/Diag.h"
#include "core/store/SettingsStore.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/posix/RunningApplicationRegistry.h"
#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SocketNotificationCenter.h"
#include "platform/posix/TerminationSignals.h"
#include "platform/posix/hidraw/HidrawSystem.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "app/shell/BatteryAlerts.h"
#include "app/shell/FontCaches.h"
#include "platform/sim/ControlSocket.h"
#include "platform/sim/SimAlerts.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/SimHidCommands.h"

namespace {

using namespace kestrilo;

std::filesystem::path defaultScenario(const std::optional<platform::Bundle>& bundle) {
    if (bundle) {
        if (auto resources = bundle->resourceURL()) {
            auto file = *resources / "sim" / "devices.json";
            std::error_code error;
            if (std::filesystem::is_regular_file(file, error)) return file;
        }
    }
    return "resources/sim/devices.json";
}

bool wantsHidraw() {
    const char* backend = std::getenv("KESTRILO_HID");
    return backend && std::string(backend) == "hidraw";
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, before any thread exists and before anything can hang:
    // from here on a termination request is read, whatever the main thread does.
    auto signals = platform::TerminationSignals::install();

    platform::Thread::setCurrent("main");
    auto mainLoop = platform::RunLoop::create("main");
    platform::RunLoop::setMain(mainLoop);

    const auto commandLine = CommandLine::parse(std::vector<std::string>(argv, argv + argc));
    for (const auto& argument : commandLine.unknown)
        Diag::log([&] { return fmt::format("start: ignoring the argument {:?}", argument.substr(0, 200)); });

    const auto& bundle = platform::Bundle::main();

    auto desktopOptions = platform::SimDesktop::Options::fromEnvironment();
    desktopOptions.trusted = true;
    platform::SimDesktop desktop(desktopOptions);

    std::shared_ptr<platform::HidSystem> hid;
    std::vector<platform::Subscription> hidCommands;
    if (wantsHidraw()) {
        hid = platform::HidrawSystem::create();
    } else {
        auto sim = platform::sim::SimHid::create();
        sim->setListenEventAccess(platform::ListenEventAccess::granted);
        const auto scenario = commandLine.scenario ? std::filesystem::path(*commandLine.scenario) : defaultScenario(bundle);
        if (auto loaded = sim->loadScenarioFile(scenario.string()); !loaded) {
            std::cerr << "Kestrilo: " << scenario.string() << ": " << loaded.error().message << "\n";
            return 1;
        }
        hidCommands = platform::sim::SimHidCommands::registerAll(sim, *desktop.commands());
        hid = sim;
    }

    platform::Application application(mainLoop, desktop.menuBar());
    application.setActivationPolicy(platform::ActivationPolicy::accessory);
    desktop.menus().setReopenHandler([&application] { application.reopen(); });
    if (signals) {
        signals->setHandler([&application](int) { application.terminate(); });
        application.setWillTerminate([&signals] { signals->acknowledge(); });
    }

    // The parts that cross processes: a second launch handing over, the
    // notifications between instances. Without a sound runtime folder the
    // program runs alone.
    std::shared_ptr<platform::SocketNotificationCenter> notifications;
    std::shared_ptr<platform::RunningApplicationRegistry> registry;
    platform::Subscription activations;
    const auto report = [](const std::string& line) { Diag::log([&] { return line; }); };
    if (auto runtime = platform::RuntimeFolder::prepare()) {
        notifications = std::make_shared<platform::SocketNotificationCenter>(*runtime, report);
        registry = std::make_shared<platform::RunningApplicationRegistry>(*runtime, notifications, report);
        // Another instance bringing this one forward.
        activations = notifications->observe(platform::RunningApplicationRegistry::activationName(::getpid()), mainLoop,
                                             [&desktop] { desktop.menuBar().activate(true); });
    } else {
        Diag::log([&] { return fmt::format("start: REFUSED the runtime folder: {}; no hand-over", runtime.error().message); });
    }

    auto socket = platform::ControlSocket::open(SettingsStore::dataDirectory(), mainLoop, desktop.commands());
    if (socket) {
        std::cerr << "kestrilo: control socket " << (*socket)->path().string() << "\n";
    } else {
        std::cerr << "Kestrilo: control socket: " << socket.error().message << "\n";
    }

    // The desktop's modal alerts (the offer to move into ~/Applications at
    // start-up), answered through the control socket ("alerts", "alertPress").
    // One waits in a modal turn of the main loop, which keeps serving the
    // socket and nothing else of the program.
    platform::SimAlerts alerts;
    const auto alertCommands = alerts.registerCommands(*desktop.commands());

    AppDelegate::Environment environment{.desktop = desktop,
                                         .application = application,
                                         .hid = hid,
                                         .clock = platform::systemClock(),
                                         .mainLoop = mainLoop,
                                         .bundle = bundle,
                                         .runningApplications = registry,
                                         .notifications = notifications,
                                         .processQuery = [](std::string_view name) {
                                             return OptionsPlusWatcher::isProcessRunning(name);
                                         },
                                         .alerts = &alerts};
    auto delegate = AppDelegate::create(std::move(environment), AppDelegate::Statics::from(commandLine.arguments, bundle));
    // The low-battery panel's state and picture ("batteryPanel", "batteryPreview").
    const auto batteryCommands =
        delegate->batteryAlerts->registerCommands(*desktop.commands(), SettingsStore::dataDirectory());
    application.setDelegate(delegate);
    application.openAtStart(commandLine.urls);
    const int status = application.run();
    // The signals' reader goes last: until the process is done, a second
    // request still ends it.
    delegate.reset();
    releaseFontCaches();
    return status;
}
