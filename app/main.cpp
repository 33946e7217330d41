// The kestrilo program, provisionally: the gesture engine and the mouse
// service on the simulated desktop, until the application shell takes over.
// The mouse service's buttons and motion go to the engine, as they will in
// the application; every gesture event and every published list of mice is
// printed as one JSON line. The desktop's control socket (sim-control.sock in
// the data folder) lets kestrilo-simctl press and move the virtual mice.
//
//   kestrilo [--scenario FILE]     (default: resources/sim/devices.json)
//
// Ends on SIGINT or SIGTERM, giving back every diverted button first.

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/input/ActionRunner.h"
#include "app/input/GestureEngine.h"
#include "app/mouse/MouseService.h"
#include "core/json/Writer.h"
#include "core/store/SettingsStore.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/sim/ControlSocket.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/SimHidCommands.h"

namespace {

using namespace kestrilo;

std::mutex outputLock;

void printLine(const std::string& kind, json::Value value) {
    json::Object line;
    line.append(kind, std::move(value));
    const auto text = json::write(json::Value(std::move(line)), json::Layout::Compact);
    if (!text) return;
    std::lock_guard lock(outputLock);
    std::cout << *text << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = "resources/sim/devices.json";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scenario" && i + 1 < argc) {
            scenario = argv[++i];
        } else {
            std::cerr << "usage: kestrilo [--scenario FILE]\n";
            return 2;
        }
    }

    // Blocked before any thread starts, so that every thread inherits it and
    // the main loop alone takes them in.
    sigset_t quitting;
    sigemptyset(&quitting);
    sigaddset(&quitting, SIGINT);
    sigaddset(&quitting, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quitting, nullptr);

    platform::Thread::setCurrent("main");
    auto mainLoop = platform::RunLoop::create("main");
    platform::RunLoop::setMain(mainLoop);
    // Watched from here on, so that a signal that comes while the program
    // still starts up ends it as soon as the loop runs.
    const int signals = signalfd(-1, &quitting, SFD_CLOEXEC | SFD_NONBLOCK);
    auto watch = mainLoop->watch(signals, POLLIN, [&](short) { mainLoop->stop(); });

    auto desktopOptions = platform::SimDesktop::Options::fromEnvironment();
    desktopOptions.trusted = true;
    platform::SimDesktop desktop(desktopOptions);
    auto hid = platform::sim::SimHid::create();
    hid->setListenEventAccess(platform::ListenEventAccess::granted);
    if (auto loaded = hid->loadScenarioFile(scenario); !loaded) {
        std::cerr << "kestrilo: " << scenario << ": " << loaded.error().message << "\n";
        return 1;
    }
    const auto hidCommands = platform::sim::SimHidCommands::registerAll(hid, *desktop.commands());

    const auto dataFolder = SettingsStore::dataDirectory();
    const AppSettings settings = SettingsStore::load(dataFolder);

    auto actions = std::make_shared<ActionRunner>(desktop.inputEvents(), desktop.workspace());
    GestureEngine engine(settings, desktop, actions, platform::systemClock(), mainLoop);
    engine.setOnGesture([](const GestureEvent& event) { printLine("gesture", event.toJSON()); });
    const bool running = engine.start();

    auto mouse = MouseService::create(true, hid);
    mouse->onDevicesChanged = [](const std::vector<MouseInfo>& mice) {
        json::Array list;
        for (const auto& m : mice) list.push_back(m.toJSON());
        printLine("devices", json::Value(std::move(list)));
    };
    mouse->onButton = [&engine](const std::string& button, bool down, const std::optional<std::string>& id) {
        if (down) {
            engine.press(button, id);
        } else {
            engine.release(button);
        }
    };
    mouse->onMove = [&engine](double dx, double dy) { engine.input().externalMove(dx, dy); };
    mouse->onButtonForgotten = [&engine](const std::string& button, const std::string&) {
        engine.input().abandonHold(button);
    };
    actions->setToggleWheelMode([weak = std::weak_ptr<MouseService>(mouse)](const std::optional<std::string>& id) {
        if (auto service = weak.lock()) service->switchWheel(id, std::nullopt);
    });
    mouse->setDiverting(settings.enabled && running, false);
    mouse->setWanted(settings.devices);
    mouse->start();

    auto socket = platform::ControlSocket::open(dataFolder, mainLoop, desktop.commands());
    if (!socket) {
        std::cerr << "kestrilo: control socket: " << socket.error().message << "\n";
        return 1;
    }
    std::cerr << "kestrilo: control socket " << (*socket)->path().string() << "\n";

    mainLoop->run();

    watch.cancel();
    ::close(signals);
    engine.stop();
    mouse->restoreAll(false);
    mouse->stop();
    actions->drain();
    return 0;
}
