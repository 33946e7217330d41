#pragma once
// The root object of the process: it owns the live settings and every
// long-lived service, wires them together at start-up in a fixed order,
// answers the application's events (launch, reopen, addresses, termination),
// hands a second launch over to the instance already running, and stops
// everything in a fixed order at quit. The services never call it directly:
// they reach it only through the callbacks it installs on them.
//
// Main thread only, apart from the callbacks installed at start-up, which run
// where their owners call them and hop to the main loop for anything of the
// delegate's. Held by std::shared_ptr; callbacks hold it weakly unless said
// otherwise.
//
// Every service is created in applicationDidFinishLaunching, in a fixed
// order; until then its member is empty, which is why an operation that may
// come earlier tests a service before it uses it.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/SettingsSyncer.h"
#include "app/input/ActionRunner.h"
#include "app/input/GestureEngine.h"
#include "app/mouse/MouseService.h"
#include "app/mouse/OptionsPlusWatcher.h"
#include "app/mouse/ScrollSetting.h"
#include "core/hidpp/BatteryAlert.h"
#include "core/hidpp/LowBatteryAlerts.h"
#include "core/model/AppSettings.h"
#include "core/model/MouseInfo.h"
#include "platform/Alerts.h"
#include "platform/OpenPanel.h"
#include "platform/Application.h"
#include "platform/ApplicationDelegate.h"
#include "platform/Bundle.h"
#include "platform/Desktop.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/HidSystem.h"
#include "platform/Menu.h"
#include "platform/Notices.h"
#include "platform/RunningApplications.h"
#include "platform/SystemTray.h"
#include "platform/StatusItem.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

// Services built elsewhere; each is wired in where its seam is marked.
class StatsStore;                // usage statistics store
class AccountService;            // account, settings sync and statistics schedule
class UpdateService;             // self-update
class SettingsWindowController;  // the settings window and its page
class BatteryAlerts;             // the low-battery alert flow and its panel
class SettingsWindowApp;         // what the window asks of the delegate
class BrowserLauncher;           // shows the window's page in a browser
class GestureListener;           // what the engine's events reach
class DataFolderLock;            // the one program on the data folder
class SettingsSaves;             // the saves of the live settings

class AppDelegate final : public platform::ApplicationDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    // What the process was started with, read once by the program (the
    // environment and the command line) and fixed for its life.
    struct Statics {
        bool sandboxed = false;       // KESTRILO_DATA set and not empty
        bool hooksInSandbox = false;  // KESTRILO_HOOKS exactly "1"
        std::string showNotification;
        std::string previewBatteryAlertNotification;
        bool previewRequested = false;  // an argument is "--preview-battery-alert"
        bool background = false;        // an argument is "--background"
        std::vector<std::string> arguments;
        std::string version = "0.0.0";  // the bundle's CFBundleShortVersionString
        bool installed = false;         // the bundle is the installed one

        static constexpr std::string_view showName = "com.mavendel.kestrilo.show";
        static constexpr std::string_view previewName = "com.mavendel.kestrilo.preview-battery-alert";

        // From this process's environment, `arguments` (the program path
        // first) and the main bundle.
        static Statics from(const std::vector<std::string>& arguments, const std::optional<platform::Bundle>& bundle);
        // The same from given values, for tests.
        static Statics make(std::optional<std::string> dataVariable, std::optional<std::string> hooksVariable,
                            const std::vector<std::string>& arguments, const std::optional<platform::Bundle>& bundle);
    };

    // What the delegate runs on. Everything but the cross-process services is
    // required; those are absent when the runtime folder could not be used.
    struct Environment {
        platform::Desktop& desktop;
        platform::Application& application;
        std::shared_ptr<platform::HidSystem> hid;
        std::shared_ptr<platform::Clock> clock = platform::systemClock();
        std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::main();
        std::optional<platform::Bundle> bundle;
        std::shared_ptr<platform::RunningApplications> runningApplications;
        std::shared_ptr<platform::DistributedNotificationCenter> notifications;
        // Whether a process with this executable name runs (Logi Options+'s agent).
        OptionsPlusWatcher::ProcessQuery processQuery = [](std::string_view name) {
            return OptionsPlusWatcher::isProcessRunning(name);
        };
        // The desktop's modal alerts, for the offer to move into the
        // Applications folder; without them there is no offer.
        platform::Alerts* alerts = nullptr;
        // Where a real desktop shows the low-battery card as a notification;
        // none: the panel alone.
        platform::Notices* notices = nullptr;
        // The desktop's open panel, for the page's "Choose a program" and
        // "Add a game"; without it both answer as cancelled.
        platform::OpenPanel* openPanel = nullptr;
        // Shows an address of the settings page to the user; unset: a
        // browser window, or the address printed without a display.
        std::function<void(const std::string& address)> presentSettings = nullptr;
        // The program's lock on its data folder, tried before the delegate
        // exists. When another program holds it, this one hands over to that
        // one (a normal instance, once the registry lists it) or ends with
        // status 1, touching nothing in the folder; absent: nothing to check.
        DataFolderLock* dataFolderLock = nullptr;
        // Where the system's scroll speed lives (installed into
        // ScrollSetting at creation); none: the page shows the default and
        // a change is kept nowhere.
        ScrollSetting::System scrollSpeed = {};
        // A Wayland session without an X server: gestures' key actions and
        // clicks reach none of its windows, and the page says so.
        bool waylandSession = false;
        // The X server is a Wayland session's (Xwayland): gestures' key
        // actions and clicks reach its X11 applications only, and the page
        // says so.
        bool xwaylandSession = false;
        // A real desktop without a session bus: no panel can show the status
        // item (the simulated bar's is reached through the control socket alone).
        bool statusItemUnseen = false;
        // An X11 panel's notification area (XEmbed), where the item's icon
        // sits while no status-item host takes the item; none: no such tray.
        platform::SystemTray* systemTray = nullptr;
        // Takes what must still be done when the process is ended without
        // its shutdown (a termination request the main thread did not take
        // up in time, or one the user insisted on); each work it is given
        // runs on a thread of its own. Unset: nothing.
        std::function<void(std::function<void()> work)> beforeForcedEnd = nullptr;
    };

    static std::shared_ptr<AppDelegate> create(Environment environment, Statics statics);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The application's events.
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    void applicationOpen(const std::vector<std::string>& urls) override;

    // Start-up's parts.
    void startEngine();
    bool handOverToRunningInstance();
    void openLink(const std::string& url);

    // The settings road: the only place that normalizes, saves and pushes
    // settings to every service.
    void applySettings(AppSettings settings);
    void setDevice(const std::string& mouseName, DeviceSettings device);
    void setEnabled(bool enabled);
    void updateDivert();
    // The known-mice bookkeeping of a published list. Nothing else of the
    // settings follows what the mice answer: a value a mouse did not take
    // (an error answer is its moment, not the user's choice) stays the
    // user's, and the mouse service writes it again at the next apply and
    // when the mouse comes back.
    void sawMice(const std::vector<MouseInfo>& mice);

    // The status item and the menus.
    void buildMenus();
    void toggleEnabled();
    void menuNeedsUpdate(platform::Menu& menu);

    // The settings window (wired by the window's owner).
    void showSettings();

    // The low-battery alert: one published list of mice, and the preview.
    void alertBattery(const std::vector<MouseInfo>& mice);
    void previewBatteryAlert();

    // The two settings hooks of settings sync. Each may be called from any
    // thread; its body runs on the main loop, holding the delegate strongly,
    // and the answer is given there.
    // A copy of the live settings.
    void readSettings(std::function<void(AppSettings)> answer);
    // Applies `transform` to a copy of the live settings, normalizes it and,
    // when the result differs from the live settings, sends it down the road;
    // answers whether it differed. A change it applied is shown to an open
    // page at once, whatever becomes of the sync that asked for it.
    void updateSettings(std::function<AppSettings(AppSettings)> transform, std::function<void(bool)> answer);
    // The two hooks as the settings syncer takes them; they hold the
    // delegate strongly.
    SettingsSyncer::Hooks syncHooks();

    // Observes what the delegate does, step by step (start-up, shutdown,
    // hand-over, the first window): for tests and the start-up benchmark.
    std::function<void(std::string_view step)> onStep;

    // Fields, main thread only.
    AppSettings settings;
    std::shared_ptr<GestureEngine> engine;
    std::shared_ptr<GestureListener> gestures;  // the engine's listener: statistics and the page
    std::shared_ptr<MouseService> mouse;
    std::shared_ptr<StatsStore> stats;
    bool accessibility = false;
    std::shared_ptr<platform::StatusItem> statusItem;
    std::shared_ptr<platform::MenuItem> enabledItem;
    std::shared_ptr<SettingsWindowController> settingsWindow;  // present while the window is open
    std::unique_ptr<SettingsWindowApp> windowApp;               // the window's view of the delegate
    std::unique_ptr<BrowserLauncher> browser;                   // where the window's page is shown by default
    std::shared_ptr<platform::Timer> trustTimer;
    std::shared_ptr<platform::Timer> statsTimer;
    std::set<std::string> onlineMice;
    // The low-battery flow's fields (batteryLevels, pendingAlert,
    // pendingCheck, batteryAlert) and operations live in it.
    std::shared_ptr<BatteryAlerts> batteryAlerts;
    bool launched = false;
    std::optional<std::string> pendingLink;
    std::unique_ptr<OptionsPlusWatcher> optionsPlus;
    std::shared_ptr<AccountService> account;
    std::shared_ptr<UpdateService> updates;

    // Performs every fired action; shared with the settings page's "test".
    std::shared_ptr<ActionRunner> actions;

    const Statics& statics() const { return statics_; }
    platform::Desktop& desktop() { return env_.desktop; }
    platform::OpenPanel* openPanel() { return env_.openPanel; }
    bool waylandSession() const { return env_.waylandSession; }
    bool xwaylandSession() const { return env_.xwaylandSession; }
    // Whether a panel shows the status item and its menu, as its desktop
    // last told (shown until told otherwise).
    platform::StatusItem::Presence statusItemPresence() const { return statusItemPresence_; }
    // Quits through the shutdown, as the status menu's Quit does.
    void quit();

    static constexpr platform::Duration trustPollInterval = std::chrono::seconds(2);
    static constexpr platform::Duration statsSaveInterval = std::chrono::seconds(60);
    static constexpr platform::Duration previewDelay = std::chrono::seconds(3);
    // How long a second program on a held data folder waits for its holder
    // to show up in the registry (it starts just before), or to end (a copy
    // quitting for this one), and how often it looks.
    static constexpr platform::Duration dataFolderWait = std::chrono::seconds(5);
    static constexpr platform::Duration dataFolderPoll = std::chrono::milliseconds(50);

    // The status menu's titles.
    static constexpr std::string_view openTitle = "Open Kestrilo\u2026";
    static constexpr std::string_view enabledTitle = "Gestures on";
    static constexpr std::string_view quitTitle = "Quit";
    // Logged by a quit that finds the desktop entry's work of this start
    // still running, which it then waits for.
    static constexpr std::string_view quitWaitsForDesktopEntry = "desktop entry: the quit waits for it to be written";
    // Logged when a termination request ends the process without its
    // shutdown, once the statistics are saved.
    static constexpr std::string_view forcedEndLine =
        "quit: FORCED END, the shutdown did not begin in time; the statistics were saved first";
    // Logged by the same end once the diverted buttons are given back, and
    // once a settings change whose save had not returned is saved again.
    static constexpr std::string_view forcedEndButtonsLine =
        "quit: FORCED END, the diverted buttons were given back first";
    static constexpr std::string_view forcedEndSettingsLine =
        "quit: FORCED END, the settings change that was being saved was saved again first";

private:
    AppDelegate(Environment environment, Statics statics);

    void step(std::string_view name);
    // Steps 3 to 23 of the start-up, on a data folder of this program's own.
    void launchOnDataFolder();
    // The data folder another program holds: until `deadline`, hands over to
    // it, or goes on once it is free; else ends with status 1.
    void awaitDataFolder(platform::Instant deadline);
    // Tells the instance `pid` to show itself (or the battery preview) and
    // brings it forward.
    void handOverTo(std::int32_t pid);
    void pollTrust();
    void installHooks();
    // Step 19: the update service with its hooks, started.
    void createUpdateService();
    void reconfigureEngine();
    void raiseApply();
    bool optionsPlusRunsNow() const;
    void observeNotifications();
    void firstWindow();
    std::shared_ptr<platform::Menu> buildStatusMenu();
    std::shared_ptr<platform::Menu> buildMainMenu();
    void setEnabledCheckMark();
    // The desktop says whether a panel shows the status item now.
    void statusItemPresenceChanged(platform::StatusItem::Presence presence);
    // What the user sees of the item: the panel's word, or the tray's icon
    // where no panel takes it; told to the user and the page when it changes.
    void presentStatusItem();
    // Saves the live settings, unless the settings file could not be read at
    // start: then it may hold settings this run never saw, and stays as it is.
    void saveSettings();
    // Says on standard error which file of the data folder could not be read
    // and why (`reason` names it), and that it is left as it is; its store
    // has said so in the log.
    static void sayUnreadable(std::string_view what, const std::string& reason);

    Environment env_;
    const Statics statics_;
    std::vector<platform::Subscription> observers_;
    std::shared_ptr<platform::Timer> previewTimer_;
    std::shared_ptr<platform::Timer> dataFolderTimer_;
    platform::StatusItem::Presence statusItemPresence_ = platform::StatusItem::Presence::shown;
    // What the status-item host says; the icon put in the system tray in its
    // place (shown), and whether the tray has taken it (docked).
    platform::StatusItem::Presence panelPresence_ = platform::StatusItem::Presence::shown;
    bool trayShown_ = false;
    bool trayDocked_ = false;
    // The desktop's view of the installed program, written on a global
    // queue at start; the program ends only once it is done, since that work
    // draws the logo and writes files with what the end of main() releases.
    std::future<void> desktopIntegration_;
    bool settingsUnreadable_ = false;
    std::shared_ptr<SettingsSaves> settingsSaves_;
};

}  // namespace kestrilo
