// kestrilo-page-host: the settings window on the simulated desktop, for the
// browser tests. It runs the mouse service over the virtual mice, the
// gesture engine and the action runner, keeps the settings in the data
// folder ($KESTRILO_DATA), and serves the page through the real window
// controller and loopback host, with a statistics store in the data folder.
// Account and update states, and the other computers of the account (as the
// service lists them: "id", "name", "platform", "updatedAt", "stats"), are
// given on the command line in place of those services; the desktop's open
// panel is answered through the control socket.
//
//   kestrilo-page-host --root DIR [--scenario FILE] [--account JSON] [--update JSON] [--computers JSON]
//
// Standard output, one JSON line each: {"open": ADDRESS} whenever the window
// presents a one-time address, {"control": SOCKET} once, {"closed": true}
// when the window closed. Standard input, one word a line: "show" (the
// window comes forward, or is built anew after a close), "quit".
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/input/ActionRunner.h"
#include "app/input/GestureEngine.h"
#include "app/mouse/MouseService.h"
#include "app/mouse/ScrollSetting.h"
#include "app/shell/MouseRoad.h"
#include "app/shell/SettingsWindowController.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/shell/DevicesMessage.h"
#include "core/shell/GestureMessage.h"
#include "core/stats/StatsStore.h"
#include "core/store/SettingsStore.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/sim/ControlSocket.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimHidEventSystem.h"
#include "platform/sim/SimPreferenceStore.h"
#include "platform/sim/SimOpenPanel.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/SimHidCommands.h"

namespace {

using namespace kestrilo;

// Held around the whole write of a line, so that two threads reporting at once can't mix their
// text and each line stays one JSON object.
std::mutex outputLock;

// The text is built before the lock is taken, so only the output itself is serialized. A value the
// writer refuses prints nothing. std::endl flushes, which matters on a pipe: the reader gets each
// line at once and not when a buffer fills.
void printLine(std::string_view key, json::Value value) {
    json::Object line;
    line.append(std::string(key), std::move(value));
    auto text = json::write(json::Value(std::move(line)), json::Layout::Compact);
    if (!text) return;
    std::lock_guard lock(outputLock);
    std::cout << *text << std::endl;
}

// Splits the time into whole seconds, which strftime prints in UTC, and a remainder padded to
// three digits. For example, 1500 gives second 1 and remainder 500, so "1970-01-01T00:00:01.500Z";
// a remainder of 5 prints as ".005".
std::string isoTime(std::int64_t milliseconds) {
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, milliseconds % 1000);
}

// What the window controller asks of the program around it, answered partly by the running
// services and partly by values main fills in. The public members are set after construction, so
// main has to set those the page can ask for before it first shows the window.
class PageHostApp final : public SettingsWindowController::App {
public:
    PageHostApp(platform::SimDesktop& desktop, GestureEngine& engine, std::shared_ptr<MouseService> mouse,
                std::shared_ptr<ActionRunner> actions)
        : desktop_(desktop), engine_(engine), mouse_(std::move(mouse)), actions_(std::move(actions)) {
        // main loads the same folder again for the engine and the first MouseRoad::apply. The
        // copies agree because nothing saves settings between the two loads.
        live_ = SettingsStore::load(SettingsStore::dataDirectory());
    }

    // Null before the first show and again after a close, so code that posts to the page checks it
    // first.
    std::shared_ptr<SettingsWindowController> window;
    std::optional<json::Value> account;
    std::optional<json::Value> update;
    // Borrowed from main. chooseFile uses it without a check, so it must be set before the window
    // can ask for a file.
    platform::OpenPanel* openPanel = nullptr;
    std::optional<json::Value> otherComputers;
    StatsStore stats{SettingsStore::dataDirectory(), Calendar::inCurrentZone()};

    const AppSettings& settings() const override { return live_; }

    // Normalizes once and then hands that same value to the file, the engine and the mice, so none
    // of them works from the raw input. The live copy has no lock of its own, which is why the
    // call insists on the main loop.
    void applySettings(AppSettings settings) override {
        platform::RunLoop::main()->assertOnLoop();
        live_ = SettingsStore::normalize(std::move(settings));
        SettingsStore::save(live_, SettingsStore::dataDirectory());
        engine_.apply(live_);
        MouseRoad::apply(*mouse_, live_, &engine_, MouseService::OptionsPlus::notRunning);
    }

    // Settings are kept under the model name derived from the device's name, not under the name
    // itself. A DPI, when given, is first replaced by the value the mouse service allows for that
    // model. The state is posted back because the page may then hold a number that differs from
    // the one adopted.
    void setDevice(const std::string& name, DeviceSettings device) override {
        const auto model = DeviceSettings::modelName(name);
        if (device.dpi) device.dpi = mouse_->allowedDpi(model, *device.dpi);
        applySettings(AppSettings::settingDevice(model, std::move(device), live_));
        if (window) window->postState();
    }

    HostStatus hostStatus() override {
        HostStatus status;
        status.version = "0.1.0";
        status.running = engine_.isRunning();
        const char* data = std::getenv("KESTRILO_DATA");
        // Counts as a sandbox only when the variable is set and not empty. The accessibility flag
        // below has no source of its own here: it follows the engine, just as the running flag
        // does.
        status.sandbox = data && *data;
        status.accessibility = engine_.isRunning();
        status.scroll = ScrollSpeed::Status(ScrollSetting::read());
        return status;
    }

    MouseService* mouseService() override { return mouse_.get(); }
    ActionRunner* actionRunner() override { return actions_.get(); }
    platform::Workspace* workspace() override { return &desktop_.workspace(); }
    void writeScrollSpeed(double value) override { ScrollSetting::write(value); }
    // No browser is started. The address goes out under the key "opened", distinct from "open",
    // which announces the window's own one-time address.
    void openAddress(const std::string& address) override { printLine("opened", address); }
    void chooseFile(platform::OpenPanelRequest request, Chosen chosen) override {
        openPanel->begin(std::move(request), std::move(chosen));
    }
    std::optional<json::Value> accountState() override { return account; }
    std::optional<json::Value> updateState() override { return update; }
    // This computer first, then the others, as the statistics syncer lists them.
    std::optional<json::Value> computers(const json::Value& local, std::int64_t now) override {
        // Without a list, or with JSON that is no array, the answer is nullopt and not a list of
        // this computer alone. An empty array does give a list, holding just this computer.
        const json::Array* others = otherComputers ? otherComputers->asArray() : nullptr;
        if (!others) return std::nullopt;
        json::Array list;
        list.push_back(json::Value(json::makeObject({{"id", "5f0c2a8e-0000-4000-8000-00000000a11c"},
                                                     {"name", "This machine"},
                                                     {"platform", "mac"},
                                                     {"updatedAt", isoTime(now)},
                                                     {"self", true},
                                                     {"stats", local}})));
        for (const auto& other : *others) {
            // Copied because the given list is const and is read again on the next call. An entry
            // that is no object gets no "self" member and passes through as it is.
            json::Value entry = other;
            if (auto* object = entry.asObject()) object->append("self", false);
            list.push_back(std::move(entry));
        }
        return json::Value(std::move(list));
    }
    std::int64_t nowMilliseconds() override { return StatsStore::milliseconds(platform::systemClock()->wallNow()); }
    std::optional<json::Value> statsSnapshot() override { return stats.snapshot().toJSON(); }

private:
    // Both are borrowed. main declares the desktop and the engine before the app, so they are
    // destroyed after it.
    platform::SimDesktop& desktop_;
    GestureEngine& engine_;
    std::shared_ptr<MouseService> mouse_;
    std::shared_ptr<ActionRunner> actions_;
    AppSettings live_;
};

// Text that doesn't parse leaves the option as if it had not been given, and the program carries
// on. The complaint goes to standard error because standard output is reserved for JSON lines.
std::optional<json::Value> jsonArgument(const std::string& text) {
    auto value = json::parse(text);
    if (!value) {
        std::cerr << "kestrilo-page-host: not JSON: " << text << "\n";
        return std::nullopt;
    }
    return std::move(*value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = "resources/sim/devices.json";
    std::filesystem::path root;
    std::optional<json::Value> account;
    std::optional<json::Value> update;
    std::optional<json::Value> computers;
    // Arguments are read in pairs, a name and its value, so a last name with no value after it is
    // not looked at. An unknown name ends the program with status 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--root") root = value;
        else if (arg == "--scenario") scenario = value;
        else if (arg == "--account") account = jsonArgument(value);
        else if (arg == "--update") update = jsonArgument(value);
        else if (arg == "--computers") computers = jsonArgument(value);
        else {
            std::cerr << "usage: kestrilo-page-host --root DIR [--scenario FILE] [--account JSON] [--update JSON] [--computers JSON]\n";
            return 2;
        }
    }

    // The main loop has to be installed before anything asks for RunLoop::main(), as applySettings
    // does for its check.
    platform::Thread::setCurrent("main");
    auto mainLoop = platform::RunLoop::create("main");
    platform::RunLoop::setMain(mainLoop);

    auto desktopOptions = platform::SimDesktop::Options::fromEnvironment();
    // Set after the environment has been read, so it holds whatever the environment asked for.
    desktopOptions.trusted = true;
    platform::SimDesktop desktop(desktopOptions);
    // The scroll speed of the simulated desktop, as the program's own.
    ScrollSetting::install({[] { return platform::SimHidEventSystem::shared()->createClient(); },
                            std::make_shared<platform::SimPreferenceStore>(platform::SimPreferenceStore::defaultFile(),
                                                                           ScrollSetting::writePreferencesFile,
                                                                           ScrollSetting::reportPreferences)});
    auto hid = platform::sim::SimHid::create();
    hid->setListenEventAccess(platform::ListenEventAccess::granted);
    if (auto loaded = hid->loadScenarioFile(scenario); !loaded) {
        std::cerr << "kestrilo-page-host: " << scenario << ": " << loaded.error().message << "\n";
        return 1;
    }
    const auto hidCommands = platform::sim::SimHidCommands::registerAll(hid, *desktop.commands());
    const auto dataFolder = SettingsStore::dataDirectory();
    const AppSettings settings = SettingsStore::load(dataFolder);

    auto actions = std::make_shared<ActionRunner>(desktop.inputEvents(), desktop.workspace());
    auto engine = std::make_shared<GestureEngine>(settings, desktop, actions, platform::systemClock(), mainLoop);
    auto mouse = MouseService::create(MouseService::Access::readWrite, hid);
    PageHostApp app(desktop, *engine, mouse, actions);
    app.account = std::move(account);
    app.update = std::move(update);
    app.otherComputers = std::move(computers);
    platform::SimOpenPanel openPanel(mainLoop);
    const auto openPanelCommands = openPanel.registerCommands(*desktop.commands());
    app.openPanel = &openPanel;

    // Other threads report here; only the main loop talks to the window.
    engine->setOnGesture([&app, mainLoop](const GestureEvent& event) {
        // The statistics are recorded right here, on the thread that reports the gesture. The
        // event is copied into the task for the main loop, and the window is tested when that task
        // runs, since it may have closed in the meantime.
        app.stats.recordGesture(event, platform::systemClock()->wallNow());
        mainLoop->perform([&app, event] {
            if (app.window) app.window->post(GestureMessage{event});
        });
    });
    engine->start();
    // A battery level is recorded only for a mouse that is online and reports one. The page gets
    // the full list, with offline mice included, as a copy that outlives this call.
    mouse->onDevicesChanged = [&app, mainLoop](const std::vector<MouseInfo>& mice) {
        for (const auto& m : mice) {
            if (m.online && m.battery) app.stats.recordBattery(m.name, *m.battery, m.charging, platform::systemClock()->wallNow());
        }
        mainLoop->perform([&app, mice] {
            if (app.window) app.window->post(DevicesMessage{mice});
        });
    };
    MouseRoad::connect(*mouse, engine);
    // The weak pointer keeps the action runner from holding the mouse service alive. Once the
    // service is gone, the action does nothing.
    actions->setToggleWheelMode([weak = std::weak_ptr<MouseService>(mouse)](const std::optional<std::string>& id) {
        if (auto service = weak.lock()) service->switchWheel(id, std::nullopt);
    });
    // The stored settings go to the mouse service before it starts, so it doesn't begin without
    // them.
    MouseRoad::apply(*mouse, settings, engine.get(), MouseService::OptionsPlus::notRunning);
    mouse->start();

    // Opened after the mouse and open panel commands have been registered, so they are in place by
    // the time the socket's path is printed and a client can connect.
    auto socket = platform::ControlSocket::open(dataFolder, mainLoop, desktop.commands());
    if (!socket) {
        std::cerr << "kestrilo-page-host: " << socket.error().message << "\n";
        return 1;
    }
    printLine("control", (*socket)->path().string());

    // Used for the first showing and for each "show" word. A controller is built only when there
    // is none; otherwise the existing one is shown again.
    auto show = [&] {
        if (!app.window) {
            app.window = SettingsWindowController::create(
                app, {.mainLoop = mainLoop, .root = root,
                      .present = [](const std::string& address) { printLine("open", address); },
                      .gracePeriod = std::chrono::seconds(10)});
            app.window->onClose = [&app, mainLoop] {
                printLine("closed", true);
                // The controller is still running its close; let it finish first.
                mainLoop->perform([&app] { app.window.reset(); });
            };
        }
        app.window->show();
    };
    show();

    // Holds the part of a line that has not ended yet, since a read can stop anywhere. "sh"
    // followed by "ow\nquit\n" still yields "show" and then "quit".
    std::string pending;
    auto input = mainLoop->watch(STDIN_FILENO, POLLIN, [&](short) {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input or a read error stops the loop like "quit" does, so the host doesn't
        // outlive a test that closes its end of the pipe.
        if (n <= 0) {
            mainLoop->stop();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read may bring several lines, so every complete one is taken before returning. A
        // word must match exactly, and other words are ignored.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string word = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (word == "show") show();
            if (word == "quit") mainLoop->stop();
        }
    });

    mainLoop->run();

    // The order matters. Input stops first, so no "show" can build a new window. The window goes
    // while the services it reaches through the app still exist, the mice are restored while their
    // service still runs, and the action runner is drained once the engine that was given it has
    // stopped.
    input.cancel();
    app.window.reset();
    engine->stop();
    mouse->restoreAll(MouseService::OptionsPlus::notRunning);
    mouse->stop();
    actions->drain();
    return 0;
}
