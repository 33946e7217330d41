#pragma once
// The whole application in one test: the simulated desktop and the virtual
// mice of the default scenario on a ManualClock, the application object on a
// main loop that the test thread turns, and the AppDelegate with its steps
// recorded. The data folder and the home folder lie in a fresh temporary
// folder.
//
// The test thread is the main thread: onMain() runs a block there and turns
// the loop until it is idle; settle() lets the mouse worker come to rest and
// then delivers what it handed to the main loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/AppDelegate.h"
#include "core/store/SettingsStore.h"
#include "platform/Application.h"
#include "platform/dbus/DbusDesktop.h"
#include "platform/runtime/ManualClock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/SimDesktop.h"
#include "tests/app/mouse/MouseDesk.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {

class ShellDesk {
public:
    struct Options {
        bool sandboxed = false;
        bool hooks = false;  // KESTRILO_HOOKS "1"
        std::vector<std::string> arguments;  // after the program path
        bool trusted = true;
        bool tapFails = false;
        bool optionsPlus = false;  // Logi Options+ runs before the start
        std::optional<std::string> settingsFile;  // the content of settings.json at the start
        // The account service's base address (none: a closed loopback port).
        std::optional<std::string> accountURL;
        std::shared_ptr<platform::RunningApplications> runningApplications;
        std::shared_ptr<platform::DistributedNotificationCenter> notifications;
        std::optional<platform::Bundle> bundle;  // none: started outside a bundle
        // A Linux session around the simulated desktop: the delegate and the
        // application get its menu bar and workspace, its alerts, notices
        // and open panel.
        std::function<std::unique_ptr<platform::dbus::DbusDesktop>(platform::SimDesktop&,
                                                                   std::shared_ptr<platform::RunLoop>)>
            session;
        // Where the simulated desktop hands the addresses and files it is
        // asked to open, as the real desktop's xdg-open; none: only noted.
        platform::SimWorkspace::AddressOpener addressOpener = nullptr;
    };

    ShellDesk() : ShellDesk(Options{}) {}
    explicit ShellDesk(Options options) : options_(std::move(options)) {
        previousMain_ = platform::RunLoop::setMain(loop);
        desktop.trust().setTrusted(options_.trusted);
        desktop.input().setTapCreationFails(options_.tapFails);
        if (options_.optionsPlus) agentRuns = true;
        if (options_.settingsFile) writeFile(dataFolder() / "settings.json", *options_.settingsFile);
        std::vector<std::string> arguments{"/Applications/Kestrilo.app/Contents/MacOS/Kestrilo"};
        arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
        statics = AppDelegate::Statics::make(options_.sandboxed ? std::optional<std::string>(dataFolder().string())
                                                                : std::nullopt,
                                             options_.hooks ? std::optional<std::string>("1") : std::nullopt,
                                             arguments, std::nullopt);
    }
    ~ShellDesk() {
        if (delegate && !terminated_) quit();
        delegate.reset();
        platform::RunLoop::setMain(previousMain_);
    }
    ShellDesk(const ShellDesk&) = delete;
    ShellDesk& operator=(const ShellDesk&) = delete;

    std::filesystem::path dataFolder() const { return root_.path() / "data"; }
    std::filesystem::path homeFolder() const { return root_.path() / "home"; }

    // Makes the delegate (once) without launching it.
    AppDelegate& make() {
        if (delegate) return *delegate;
        delegate = AppDelegate::create(AppDelegate::Environment{.desktop = shown(),
                                                                .application = application,
                                                                .hid = mice.hid,
                                                                .clock = clock(),
                                                                .mainLoop = loop,
                                                                .bundle = options_.bundle,
                                                                .runningApplications = options_.runningApplications,
                                                                .notifications = options_.notifications,
                                                                .processQuery =
                                                                    [this](std::string_view name) {
                                                                        if (processRoot)
                                                                            return OptionsPlusWatcher::isProcessRunning(
                                                                                name, *processRoot);
                                                                        return agentRuns.load() &&
                                                                               name == OptionsPlusWatcher::agentName;
                                                                    },
                                                                .alerts = session ? &session->alerts() : nullptr,
                                                                .notices = session ? &session->notices() : nullptr,
                                                                .openPanel = session ? &session->openPanel() : nullptr,
                                                                .presentSettings =
                                                                    [this](const std::string& address) {
                                                                        presented.push_back(address);
                                                                    }},
                                       statics);
        delegate->onStep = [this](std::string_view step) { steps.emplace_back(step); };
        application.setDelegate(delegate);
        return *delegate;
    }

    // Start-up as the application runs it, up to the first list of mice.
    void launch() {
        make();
        onMain([this] { delegate->applicationDidFinishLaunching(); });
        if (delegate->mouse) {
            mice.adopt(delegate->mouse);
            settle();
        }
    }

    // Until the mouse worker rests, then the main loop's share of it.
    void settle() {
        loop->runUntilIdle();
        if (delegate && delegate->mouse) mice.settle();
        loop->runUntilIdle();
    }

    // Moves time on, fires what fell due on the main loop, settles.
    void advance(platform::Duration step) {
        clock()->advance(step);
        settle();
    }

    template <class F>
    void onMain(F f) {
        loop->perform(std::move(f));
        loop->runUntilIdle();
    }

    // The shutdown, as the menu's Quit or a termination signal asks for it.
    void quit() {
        application.terminate();
        loop->runUntilIdle();
        terminated_ = true;
    }

    // The diagnostic lines of this desk's data folder, in order.
    std::vector<std::string> log() const { return diagMessages(dataFolder(), LastLine::mayBeUnfinished); }
    bool logged(const std::string& line) const {
        const auto lines = log();
        return std::ranges::find(lines, line) != lines.end();
    }
    // The lines beginning with `prefix`.
    std::vector<std::string> logLines(std::string_view prefix) const {
        std::vector<std::string> found;
        for (auto& line : log())
            if (line.starts_with(prefix)) found.push_back(line);
        return found;
    }

    std::optional<AppSettings> savedSettings() const {
        auto text = readFile(dataFolder() / "settings.json");
        if (!text) return std::nullopt;
        auto decoded = SettingsStore::decoder().decode<AppSettings>(*text);
        if (!decoded) return std::nullopt;
        return *decoded;
    }
    std::size_t count(std::string_view step) const { return static_cast<std::size_t>(std::ranges::count(steps, step)); }

    // What the delegate asked of the mouse service last.
    struct Divert {
        bool allowed = false;
        bool optionsPlus = false;
    };
    Divert divert() {
        const auto asked = delegate->mouse->requested();
        return {asked.divert == MouseService::Divert::allowed, asked.optionsPlus == MouseService::OptionsPlus::running};
    }

    const std::shared_ptr<platform::ManualClock>& clock() const { return mice.clock; }

private:
    Options options_;
    TemporaryFolder root_;
    ScopedEnvironment data_{"KESTRILO_DATA", (root_.path() / "data").string()};
    ScopedEnvironment home_{"HOME", (root_.path() / "home").string()};
    // The login item and the Trash lie under these when they are set.
    ScopedEnvironment config_{"XDG_CONFIG_HOME", (root_.path() / "home" / ".config").string()};
    ScopedEnvironment share_{"XDG_DATA_HOME", (root_.path() / "home" / ".local" / "share").string()};
    // The services' requests stay on this machine: a closed loopback port,
    // unless the test runs an account service of its own.
    ScopedEnvironment accountURL_{"KESTRILO_ACCOUNT_URL", options_.accountURL.value_or("http://127.0.0.1:1/")};

public:
    MouseDesk mice{[] {
        MouseDesk::Options o;
        o.ownService = false;
        return o;
    }()};
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create("main", mice.clock);
    platform::SimDesktop desktop{[this] {
        platform::SimDesktop::Options o;
        o.clock = mice.clock;
        o.addressOpener = options_.addressOpener;
        return o;
    }()};
    std::unique_ptr<platform::dbus::DbusDesktop> session =
        options_.session ? options_.session(desktop, loop) : nullptr;
    platform::Desktop& shown() { return session ? static_cast<platform::Desktop&>(*session) : desktop; }
    platform::Application application{loop, shown().menuBar()};
    AppDelegate::Statics statics;
    std::atomic<bool> agentRuns{false};  // Logi Options+'s agent process
    // When set before make(): the process list is scanned there instead (a
    // folder laid out like /proc), so that the test's own processes count.
    std::optional<std::filesystem::path> processRoot;
    std::vector<std::string> steps;
    std::vector<std::string> presented;  // the settings page's one-time addresses shown
    std::shared_ptr<AppDelegate> delegate;

private:
    std::shared_ptr<platform::RunLoop> previousMain_;
    bool terminated_ = false;
};

}  // namespace kestrilo::testing
