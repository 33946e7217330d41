// Kestrilo: the application on the X11 desktop or the simulated one.
//
//   Kestrilo [--background] [--preview-battery-alert] [--update-failed VERSION]
//            [--scenario FILE] [kestrilo://...]
//
// The entry point creates the application object and one AppDelegate, makes
// the application an accessory one (no Dock icon, the status item only) and
// runs the main loop; everything else happens in the delegate once the loop
// runs. The desktop and the mice are chosen once here (DesktopChoice): a
// normal instance with a reachable X server runs on the X11 desktop with the
// real Linux HID devices, one in a Wayland session without an X server on
// the simulated desktop's input and windows with the real HID devices and
// the session's D-Bus; a machine without a display runs on the simulated
// desktop with the real HID devices, and a sandbox instance on the simulated
// desktop with the virtual mice of the scenario (by default the bundle's
// Resources/sim/devices.json); KESTRILO_DESKTOP (sim,
// x11) and KESTRILO_HID (sim, hidraw) override. Every backend is chosen here
// and handed down through AppDelegate::Environment.
//
// The simulated desktop is built either way, for its control socket
// (sim-control.sock in the data folder), which serves it by design: it lets
// kestrilo-simctl drive it and the virtual mice, and read the status menu
// and the low-battery panel. With the X11 desktop the program itself uses
// nothing of the simulated one but what that socket answers: X11 opens
// addresses and files through xdg-open (XdgWorkspace); the session bus gives
// the status item in the panel, the alerts and the low-battery card as
// notifications, the portal's file chooser and logind's wake
// (platform/dbus/), sandbox instances included; without a session bus the
// status item, the alerts and the open panel are the simulated ones, seen
// and answered through the socket alone. Either way the socket's menu
// commands reach the status item: the simulated bar adopts the panel's. The
// scroll speed is the simulated one on both desktops (X has no system scroll
// speed), as the README says.
//
// What goes wrong before the delegate runs, the socket's address, an alert
// that only the socket shows and a mouse the user may not open are written
// to standard error: this is a command-line program's own output, not the
// diagnostic log's. The command line is read by the one OptionParser
// (CommandLine): --help, --version and a wrong option end it at once.
//
// SIGINT, SIGTERM and SIGHUP end it through the same shutdown as the menu's
// Quit, and so does the end of its X display or of its session bus.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/shell/AppDelegate.h"
#include "core/shell/ApplicationEntry.h"
#include "core/shell/CommandLine.h"
#include "core/shell/ShellWord.h"
#include "core/store/DataFolder.h"
#include "core/store/Diag.h"
#include "core/store/SettingsStore.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/DesktopChoice.h"
#include "platform/UnshownNotices.h"
#include "platform/posix/RunningApplicationRegistry.h"
#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SocketNotificationCenter.h"
#include "platform/posix/TerminationSignals.h"
#include "platform/posix/XdgWorkspace.h"
#include "platform/posix/hidraw/HidrawNode.h"
#include "platform/posix/hidraw/HidrawSystem.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "app/shell/BatteryAlerts.h"
#include "app/shell/FontCaches.h"
#include "app/shell/MenuBarLogo.h"
#include "platform/dbus/BusThread.h"
#include "platform/dbus/DbusDesktop.h"
#include "platform/sim/ControlSocket.h"
#include "platform/sim/SimAlerts.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimHidEventSystem.h"
#include "platform/sim/SimOpenPanel.h"
#include "platform/sim/SimPreferenceStore.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/SimHidCommands.h"
#include "platform/x11/X11Desktop.h"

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

// What the X11 desktop is without the session's D-Bus services, said once.
constexpr std::string_view withoutSession =
    "so no status item in the panel, no notification server and no portal: the simulated desktop's status item, "
    "alerts and file chooser serve instead, reached through the control socket only";

// What stands for an alert shown through the control socket alone: its
// text, and the command that answers it with each of its buttons, which the
// user pastes into a shell: the socket's path, which holds the home's or the
// data folder's name, is one word there whatever it holds.
std::string unseenAlertLine(const platform::Alert& alert, const std::filesystem::path& socket) {
    std::string text = fmt::format("\"{}\"", alert.message);
    if (!alert.informativeText.empty()) text += fmt::format(" ({})", alert.informativeText);
    std::string answers;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
        answers += fmt::format("{}\"button={}\"", i == 0 ? "" : i + 1 == alert.buttons.size() ? " or " : ", ",
                               alert.buttons[i]);
    return fmt::format("kestrilo: an alert waits, shown only through the control socket: {}; answer it with "
                       "kestrilo-simctl --socket {} alertPress {}\n",
                       text, ShellWord::quoted(socket.string()), answers);
}

// The udev rule that lets the user at the seat open the mice: the bundle's
// copy, else the checkout's.
std::filesystem::path udevRule(const std::optional<platform::Bundle>& bundle) {
    if (bundle) {
        if (auto resources = bundle->resourceURL()) {
            auto file = *resources / "linux" / platform::HidrawSystem::ruleName;
            std::error_code error;
            if (std::filesystem::is_regular_file(file, error)) return file;
        }
    }
    return std::filesystem::path("resources/linux") / platform::HidrawSystem::ruleName;
}

// A Logitech node the user may not open: in the log every time (whether the
// log is on or not), on standard error once a node. The HID thread's.
platform::HidrawRefused sayRefusedNodes(std::filesystem::path rule) {
    struct Said {
        std::mutex mutex;
        std::set<std::string> nodes;
    };
    return [rule = std::move(rule), said = std::make_shared<Said>()](const platform::HidrawNode& node, int error) {
        const std::string line = platform::HidrawSystem::describeRefusal(node, error, rule);
        Diag::always([&] { return "mouse: " + line; });
        std::lock_guard lock(said->mutex);
        if (said->nodes.insert(node.devicePath.string()).second) std::cerr << "Kestrilo: " << line << "\n" << std::flush;
    };
}

// The simulated desktop's event system and its global preferences file:
// the scroll speed of every desktop. On the X11 desktop and in a Wayland
// session, where it has no effect, the speed lives in the simulated event
// system of this run alone, and nothing writes the preferences file.
ScrollSetting::System simulatedScrollSpeed(bool onX11) {
    return ScrollSetting::System{
        [] { return platform::SimHidEventSystem::shared()->createClient(); },
        onX11 ? nullptr
              : std::make_shared<platform::SimPreferenceStore>(platform::SimPreferenceStore::defaultFile(),
                                                               ScrollSetting::writePreferencesFile,
                                                               ScrollSetting::reportPreferences),
    };
}

// The session's D-Bus services around the desktop, when they are to be used
// and there; none leaves the simulated desktop's own.
std::unique_ptr<platform::dbus::DbusDesktop> sessionDesktop(platform::Desktop& desktop,
                                                           const std::shared_ptr<platform::RunLoop>& mainLoop) {
    if (!platform::dbus::BusThread::sessionAddress()) {
        Diag::log([] { return fmt::format("desktop: no session bus, {}", withoutSession); });
        return nullptr;
    }
    auto opened = platform::dbus::DbusDesktop::open(
        desktop, {.application = "Kestrilo",
                  .desktopEntry = std::string(ApplicationEntry::desktopEntryName),
                  .iconName = std::string(ApplicationEntry::iconName),
                  .mainLoop = mainLoop,
                  .report = [](const std::string& line) { Diag::log([&] { return line; }); },
                  .sessionAddress = std::nullopt,
                  .systemAddress = std::nullopt,
                  .alertPicture = MenuBarLogo::icon(BatteryAlerts::noticeIconPixels)});
    if (!opened) {
        Diag::log([&] { return fmt::format("desktop: {}, {}", opened.error().message, withoutSession); });
        return nullptr;
    }
    return std::move(*opened);
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, before any thread exists and before anything can hang:
    // from here on a termination request is read, whatever the main thread does.
    auto signals = platform::TerminationSignals::install();

    // The command line before anything is touched: --help, --version or an
    // option it does not know end it here, the data folder unmade.
    const auto parsedLine = CommandLine::parse(std::vector<std::string>(argv, argv + argc));
    if (!parsedLine) return OptionParser::finish(parsedLine.error());
    const CommandLine& commandLine = *parsedLine;

    // The data folder before anything reads or writes in it, the log's first
    // line included: ours alone, or nothing starts. Then the one program on
    // it: a second one only hands over (in the delegate), touching nothing.
    const auto dataFolder = SettingsStore::dataDirectory();
    if (auto prepared = DataFolder::prepareAndLog(dataFolder); !prepared) {
        std::cerr << "Kestrilo: " << prepared.error().message << "; not started\n";
        return 1;
    }
    DataFolderLock dataFolderLock(dataFolder);
    (void)dataFolderLock.tryTake();

    platform::Thread::setCurrent("main");
    auto mainLoop = platform::RunLoop::create("main");
    platform::RunLoop::setMain(mainLoop);

    for (const auto& argument : commandLine.unknown)
        Diag::log([&] { return fmt::format("start: ignoring the argument {:?}", argument.substr(0, 200)); });

    const auto& bundle = platform::Bundle::main();

    auto desktopOptions = platform::SimDesktop::Options::fromEnvironment();
    desktopOptions.trusted = true;
    platform::SimDesktop desktop(desktopOptions);
    const auto choice = platform::DesktopChoice::fromEnvironment();
    for (const auto& line : choice.startLines) Diag::log([&] { return line; });
    platform::XdgWorkspace xdgOpener;
    std::unique_ptr<platform::X11Desktop> x11;
    if (choice.desktop == platform::DesktopChoice::Desktop::x11) {
        auto opened = platform::X11Desktop::open({.display = *choice.display,
                                                  .clock = platform::systemClock(),
                                                  .opener = &xdgOpener,
                                                  .menuBar = &desktop.menuBar()});
        if (opened) {
            x11 = std::move(*opened);
        } else {
            Diag::log([&] {
                return fmt::format("start: X11 desktop FAILED ({}); the simulated desktop runs", opened.error().message);
            });
        }
    }
    platform::Desktop& chosenDesktop = x11 ? static_cast<platform::Desktop&>(*x11) : desktop;
    // With the X11 desktop, and in a Wayland session (whose input and
    // windows the simulated desktop stands in for), the session's panel,
    // notifications, file chooser and logind's wake.
    const bool wayland = choice.desktop == platform::DesktopChoice::Desktop::wayland;
    // Said by the program that runs, not by a second launch that only hands over.
    if (wayland && dataFolderLock.held())
        std::cerr << "Kestrilo: this is a Wayland session without an X server: gestures are recognised, but their "
                     "key actions and clicks cannot reach Wayland windows in this session (Wayland lets no program "
                     "press keys in another's windows); the mice, their settings, the status item and the battery "
                     "alerts work.\n"
                  << std::flush;
    const bool xwayland = x11 && choice.xwayland;
    if (xwayland && dataFolderLock.held())
        std::cerr << "Kestrilo: this is a Wayland session, and Kestrilo runs on its X server (Xwayland, "
                  << *choice.display
                  << "): gestures' key actions and clicks reach X11 applications only, never the session's Wayland "
                     "windows (Wayland lets no program press keys in another's windows); the mice, their settings, "
                     "the status item and the battery alerts work.\n"
                  << std::flush;
    auto session = x11 || wayland ? sessionDesktop(chosenDesktop, mainLoop) : nullptr;
    platform::Desktop& shown = session ? static_cast<platform::Desktop&>(*session) : chosenDesktop;

    std::shared_ptr<platform::HidSystem> hid;
    std::vector<platform::Subscription> hidCommands;
    if (choice.hid == platform::DesktopChoice::Hid::hidraw) {
        auto options = platform::HidrawSystem::Options::fromEnvironment();
        options.refused = sayRefusedNodes(udevRule(bundle));
        hid = platform::HidrawSystem::create(std::move(options));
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

    platform::Application application(mainLoop, shown.menuBar());
    application.setActivationPolicy(platform::ActivationPolicy::accessory);
    desktop.menus().setReopenHandler([&application] { application.reopen(); });
    if (signals) {
        signals->setHandler([&application](int) { application.terminate(); });
        application.setWillTerminate([&signals] { signals->acknowledge(); });
    }
    // A logout ends the X server and the session bus, and on many desktops
    // leaves the user's processes running: the program quits as for a
    // termination request (the mice's buttons given back, the statistics
    // saved), instead of outliving its session, holding the data folder and
    // the mice, and taking the next login's launch.
    const auto sessionEnded = [&application](std::string what) {
        return [&application, what = std::move(what)] {
            Diag::always([&] { return fmt::format("quit: {} has ended with the session; quitting", what); });
            std::cerr << "Kestrilo: " << what << " has ended with the session; quitting.\n" << std::flush;
            application.terminate();
        };
    };
    // A forced end comes while the offer to move waits (a quit request waits
    // for its answer): the offer goes with the program, not left on screen
    // with buttons that nothing answers.
    if (signals && session) signals->addBeforeForcedEnd([&session] { session->withdrawAlerts(); });
    if (x11) x11->onEnded(sessionEnded(fmt::format("the X display {}", x11->display())));
    if (session) session->onSessionEnded(sessionEnded("the session bus"));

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
                                             [&shown] { shown.menuBar().activate(platform::MenuBar::OverOtherApps::yes); });
    } else {
        Diag::log([&] { return fmt::format("start: REFUSED the runtime folder: {}; no hand-over", runtime.error().message); });
    }

    // The data folder's socket, which a program that only hands over leaves to its holder.
    std::unique_ptr<platform::ControlSocket> socket;
    if (dataFolderLock.held()) {
        if (auto opened = platform::ControlSocket::open(dataFolder, mainLoop, desktop.commands())) {
            socket = std::move(*opened);
            std::cerr << "kestrilo: control socket " << socket->path().string() << "\n";
        } else {
            std::cerr << "Kestrilo: " << opened.error().message << "\n";  // the message names the socket
        }
    }

    // The desktop's modal alerts (the offer to move into ~/Applications at
    // start-up), answered through the control socket ("alerts", "alertPress").
    // One waits in a modal turn of the main loop, which keeps serving the
    // socket and nothing else of the program. Where these are the alerts the
    // program shows, nothing else shows them: each one that waits is said on
    // standard error, with how to answer it.
    platform::SimAlerts alerts(
        [socketPath = socket ? socket->path() : dataFolder / "sim-control.sock"](const platform::Alert& alert) {
            std::cerr << unseenAlertLine(alert, socketPath) << std::flush;
        });
    const auto alertCommands = alerts.registerCommands(*desktop.commands());

    // The desktop's open panel (the page's "Choose a program" and "Add a
    // game"), answered through the control socket ("openPanel",
    // "openPanelAnswer").
    platform::SimOpenPanel openPanel(mainLoop);
    const auto openPanelCommands = openPanel.registerCommands(*desktop.commands());

    // On the X11 desktop without a session bus nothing shows a notice; the
    // low-battery alerts are logged as not shown.
    platform::UnshownNotices unshown(report, "no session bus, so no notification server");
    AppDelegate::Environment environment{.desktop = shown,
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
                                         .alerts = session ? &session->alerts() : &alerts,
                                         .notices = session ? &session->notices()
                                                    : x11 || wayland ? static_cast<platform::Notices*>(&unshown)
                                                                     : nullptr,
                                         .openPanel = session ? &session->openPanel() : &openPanel,
                                         .dataFolderLock = &dataFolderLock,
                                         .scrollSpeed = simulatedScrollSpeed(x11 != nullptr || wayland),
                                         .waylandSession = wayland,
                                         .xwaylandSession = xwayland,
                                         .statusItemUnseen = (x11 || wayland) && !session,
                                         .systemTray = x11 ? x11->systemTray() : nullptr,
                                         .beforeForcedEnd = [&signals](std::function<void()> work) {
                                             if (signals) signals->addBeforeForcedEnd(std::move(work));
                                         }};
    auto delegate = AppDelegate::create(std::move(environment), AppDelegate::Statics::from(commandLine.arguments, bundle));
    // The low-battery panel's state and picture ("batteryPanel", "batteryPreview").
    const auto batteryCommands =
        delegate->batteryAlerts->registerCommands(*desktop.commands(), SettingsStore::dataDirectory());
    application.setDelegate(delegate);
    application.openAtStart(commandLine.urls);
    const int status = application.run();
    // No end of the session reaches the application once it has gone.
    if (x11) x11->onEnded({});
    if (session) session->onSessionEnded({});
    // The signals' reader goes last: until the process is done, a second
    // request still ends it.
    delegate.reset();
    releaseFontCaches();
    return status;
}
