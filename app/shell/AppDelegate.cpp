// Start-up, the Accessibility wait, the hand-over, addresses, the hooks of the
// services and the shutdown. The settings road is in AppDelegateRoad.cpp, the
// status item and the menus in AppDelegateMenus.cpp.

#include "app/shell/AppDelegate.h"
#include "app/shell/MouseRoad.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "app/account/AccountService.h"
#include "app/account/SessionSettingsSync.h"
#include "app/account/SessionStatsSync.h"
#include "app/input/ForegroundGuard.h"
#include "app/net/CurlTransport.h"
#include "app/shell/BatteryAlerts.h"
#include "app/shell/GestureListener.h"
#include "app/shell/LoginItem.h"
#include "app/shell/MoveToApplications.h"
#include "app/shell/RegistryInstances.h"
#include "app/shell/BrowserLauncher.h"
#include "app/shell/DesktopIntegration.h"
#include "app/shell/SchemeHandler.h"
#include "app/shell/SettingsWindowApp.h"
#include "app/shell/SettingsWindowController.h"
#include "core/shell/DevicesMessage.h"
#include "core/shell/GestureMessage.h"
#include "app/update/UpdateService.h"
#include "core/account/AccountEndpoints.h"
#include "core/shell/AccountMessage.h"
#include "core/shell/Link.h"
#include "core/shell/ProductPhotos.h"
#include "core/shell/StatusMessage.h"
#include "core/shell/UpdateMessage.h"
#include "core/stats/Calendar.h"
#include "core/stats/StatsStore.h"
#include "core/store/DataFolder.h"
#include "core/store/Diag.h"
#include "core/store/SettingsSaves.h"
#include "core/store/SettingsStore.h"
#include "core/sync/Presets.h"
#include "core/sync/SettingsSync.h"
#include "core/update/FailedUpdate.h"
#include "core/update/UpdatePolicy.h"
#include "core/shell/ApplicationEntry.h"
#include "platform/runtime/GlobalQueue.h"

extern char** environ;

namespace kestrilo {

namespace {

std::string_view text(bool value) { return value ? "true" : "false"; }

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

AppDelegate::Statics AppDelegate::Statics::make(std::optional<std::string> dataVariable,
                                                std::optional<std::string> hooksVariable,
                                                const std::vector<std::string>& arguments,
                                                const std::optional<platform::Bundle>& bundle) {
    Statics statics;
    statics.sandboxed = dataVariable && !dataVariable->empty();
    statics.hooksInSandbox = hooksVariable && *hooksVariable == "1";
    const std::string suffix = statics.sandboxed ? ".sandbox" : "";
    statics.showNotification = std::string(showName) + suffix;
    statics.previewBatteryAlertNotification = std::string(previewName) + suffix;
    statics.arguments = arguments;
    statics.previewRequested = std::ranges::find(arguments, "--preview-battery-alert") != arguments.end();
    statics.background = std::ranges::find(arguments, "--background") != arguments.end();
    if (bundle) {
        if (auto version = bundle->string("CFBundleShortVersionString")) statics.version = *version;
        statics.installed = bundle->path().string() == UpdatePolicy::installedPath().string();
    }
    return statics;
}

AppDelegate::Statics AppDelegate::Statics::from(const std::vector<std::string>& arguments,
                                                const std::optional<platform::Bundle>& bundle) {
    return make(variable("KESTRILO_DATA"), variable("KESTRILO_HOOKS"), arguments, bundle);
}

std::shared_ptr<AppDelegate> AppDelegate::create(Environment environment, Statics statics) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment), std::move(statics)));
}

AppDelegate::AppDelegate(Environment environment, Statics statics)
    : env_(std::move(environment)),
      statics_(std::move(statics)),
      settingsSaves_(std::make_shared<SettingsSaves>(SettingsStore::dataDirectory())) {
    ScrollSetting::install(env_.scrollSpeed);
    optionsPlus = std::make_unique<OptionsPlusWatcher>(env_.desktop.workspace(), env_.mainLoop, env_.processQuery);
    actions = std::make_shared<ActionRunner>(env_.desktop.inputEvents(), env_.desktop.workspace());
    // Owned here alone, so that what it is handed may name this delegate.
    auto& desktop = env_.desktop;
    batteryAlerts = BatteryAlerts::create(BatteryAlerts::Environment{
        .panel = {.loop = env_.mainLoop,
                  .pointer = [&desktop] { return desktop.inputEvents().cursorPosition(); },
                  .screens =
                      [&desktop] {
                          std::vector<BatteryAlertPanel::Screen> screens;
                          auto& windows = desktop.windowServer();
                          for (auto display : windows.activeDisplays()) {
                              screens.push_back({windows.displayBounds(display), windows.displayVisibleBounds(display)});
                          }
                          return screens;
                      }},
        .isFrontFullscreen =
            [&desktop] { return ForegroundGuard::isFrontFullscreen(desktop.workspace(), desktop.windowServer()); },
        .publishedMice = [this]() -> std::optional<std::vector<MouseInfo>> {
            if (!mouse) return std::nullopt;
            return mouse->publishedMice();
        },
        .notices = env_.notices});
    windowApp = std::make_unique<SettingsWindowApp>(*this, env_.clock);
    browser = std::make_unique<BrowserLauncher>(BrowserLauncher::Options{
        .folder = SettingsStore::dataDirectory() / "browser-pages",
        .loop = env_.mainLoop,
        .lifetime = LoopbackWebHost::codeLifetime,
        .findsWindowOnX11 = env_.desktop.windowServer().actsOnWindows()});
}

AppDelegate::~AppDelegate() {
    if (trustTimer) trustTimer->invalidate();
    if (statsTimer) statsTimer->invalidate();
    if (previewTimer_) previewTimer_->invalidate();
    if (dataFolderTimer_) dataFolderTimer_->invalidate();
}

void AppDelegate::sayUnreadable(std::string_view what, const std::string& reason) {
    fmt::print(stderr, "Kestrilo: the {} could not be read ({}); this run goes on without them and leaves the file "
               "as it is\n", what, reason);
}

void AppDelegate::step(std::string_view name) {
    if (onStep) onStep(name);
}

// ---------------------------------------------------------------------------
// Start-up

void AppDelegate::applicationDidFinishLaunching() {
    // 1. The offer to move into the Applications folder (a sandbox instance,
    //    a bare executable and the installed copy are never offered it). Its
    //    alerts are modal: while one waits, the main loop turns in its modal
    //    mode, which serves only the desktop's input to the alert, so nothing
    //    of the program runs before the answer (a reopen, an address, a quit
    //    request, the battery preview all wait for it).
    if (env_.alerts && env_.bundle) {
        step("moveOffer");
        // Without the registry, or without an identifier, no other instance is known.
        std::optional<RegistryInstances> others;
        if (auto identifier = env_.bundle->identifier(); identifier && env_.runningApplications)
            others.emplace(*env_.runningApplications, *identifier, static_cast<std::int32_t>(::getpid()));
        auto setup = MoveToApplications::forThisProcess(UpdatePolicy::installedPath(), *env_.alerts,
                                                         others ? &*others : nullptr);
        setup.bundlePath = env_.bundle->path();
        setup.activate = [this] { env_.desktop.menuBar().activate(platform::MenuBar::OverOtherApps::no); };
        if (MoveToApplications::offer(setup)) {
            env_.application.terminate();
            return;
        }
    }

    // 2. A second instance hands over to the first and quits. The one that
    //    holds the data folder may not be listed yet, or may be ending.
    if (env_.dataFolderLock && !env_.dataFolderLock->held()) {
        step("dataFolderHeld");
        awaitDataFolder(env_.clock->now() + dataFolderWait);
        return;
    }
    if (!statics_.sandboxed) {
        step("handOver");
        if (handOverToRunningInstance()) {
            step("handedOver");
            env_.application.terminate();
            return;
        }
    } else if (env_.runningApplications && env_.bundle) {
        // A sandbox instance never hands over, but a normal one started later
        // still finds it and hands over to it.
        if (auto identifier = env_.bundle->identifier()) (void)env_.runningApplications->registerAndList(*identifier);
    }
    launchOnDataFolder();
}

void AppDelegate::awaitDataFolder(platform::Instant deadline) {
    auto& lock = *env_.dataFolderLock;
    const auto folder = lock.folder();
    if (lock.tryTake()) {
        // The program that held it has ended (a copy that quit for this one).
        Diag::log([&] { return fmt::format("start: the data folder {} is free now", folder.string()); });
        if (!statics_.sandboxed && handOverToRunningInstance()) {
            step("handedOver");
            env_.application.terminate();
            return;
        }
        if (statics_.sandboxed && env_.runningApplications && env_.bundle) {
            if (auto identifier = env_.bundle->identifier()) (void)env_.runningApplications->registerAndList(*identifier);
        }
        launchOnDataFolder();
        return;
    }
    const auto holder = lock.holder();
    // A normal instance hands over to the one on its data folder, once that
    // one is listed; a sandbox instance never hands over. Listing only: this
    // process is not to be found as an instance, as it is not going to run.
    bool listed = false;
    if (holder && env_.runningApplications && env_.bundle) {
        if (auto identifier = env_.bundle->identifier()) {
            const auto running = env_.runningApplications->list(*identifier);
            listed = std::ranges::any_of(running, [&](const auto& app) { return app.pid == *holder; });
        }
    }
    if (listed && !statics_.sandboxed) {
        handOverTo(*holder);
        step("handedOver");
        env_.application.terminate();
        return;
    }
    const bool waitMore = !listed && !statics_.sandboxed && env_.runningApplications && !lock.error() &&
                          env_.clock->now() < deadline;
    if (waitMore) {
        dataFolderTimer_ = env_.mainLoop->addTimer(env_.clock->now() + dataFolderPoll, [weak = weak_from_this(), deadline] {
            if (auto self = weak.lock()) self->awaitDataFolder(deadline);
        });
        return;
    }
    // Two programs on one data folder would overwrite each other's settings
    // and statistics: this one ends, leaving everything in it as it is.
    const std::string by = holder ? fmt::format("process {}", *holder) : std::string("another program");
    const std::string reason = lock.error() ? lock.error()->message
                               : statics_.sandboxed
                                   ? "a sandbox instance does not hand over"
                                   : (env_.runningApplications ? "it is not listed as a running instance"
                                                               : "without a runtime folder there is no hand-over");
    Diag::log([&] {
        return fmt::format("start: REFUSED the data folder {}, in use by {} ({}); not started", folder.string(), by,
                           reason);
    });
    fmt::print(stderr, "Kestrilo: the data folder {} is in use by {} ({}); not started. Quit it first{}.\n",
               folder.string(), by, reason, statics_.sandboxed ? ", or give this one another KESTRILO_DATA" : "");
    step("dataFolderRefused");
    env_.application.terminate(1);
}

void AppDelegate::launchOnDataFolder() {
    const auto dataFolder = SettingsStore::dataDirectory();

    // 3. A copy of the settings before a new build first touches them.
    step("backup");
    if (env_.bundle) {
        if (auto build = SettingsStore::buildId(env_.bundle->executableURL()))
            SettingsStore::backupOnUpgrade(*build, dataFolder, env_.clock->wallNow());
    }

    // 4. Product photos from the bundle's page folder into the data folder.
    if (env_.bundle) {
        if (auto resources = env_.bundle->resourceURL()) ProductPhotos::migrate(*resources / "wwwroot", dataFolder);
    }

    // 5. The settings.
    step("load");
    auto loaded = SettingsStore::loadReporting(dataFolder, env_.clock->wallNow());
    settings = std::move(loaded.settings);
    if (loaded.problem && loaded.problem->unreadable) {
        settingsUnreadable_ = true;
        sayUnreadable("settings", loaded.problem->reason);
    }

    // 6. The statistics store, its days in the zone current now.
    stats = std::make_shared<StatsStore>(dataFolder, Calendar::inCurrentZone());
    if (const auto& unreadable = stats->unreadable()) sayUnreadable("statistics", *unreadable);
    // The gestures counted since the last save live only in memory, and a
    // settings change may be on its way to the disk: a main thread held up
    // by a busy disk (in one of those very saves, perhaps) when the quit
    // request came must not take them along.
    if (env_.beforeForcedEnd) {
        env_.beforeForcedEnd([stats = stats] {
            stats->saveEnding();
            Diag::log([] { return std::string(forcedEndLine); });
        });
        env_.beforeForcedEnd([saves = settingsSaves_] {
            if (saves->saveEnding()) Diag::log([] { return std::string(forcedEndSettingsLine); });
        });
    }

    // 7. The shortcut presets of the page folder that the page is served
    // from (the bundle's, else the development web root), before any sync
    // can run. Without a page folder there are none.
    if (const auto pageRoot = SchemeHandler::root(env_.bundle); !pageRoot.empty())
        SettingsSync::setPresets(Presets::load(pageRoot / Presets::fileName));

    // 8. The login item, outside a sandbox.
    if (!statics_.sandboxed) {
        if (statics_.installed) LoginItem::repoint(UpdatePolicy::installedExecutable());
        // Only the file's existence counts, readable or not.
        std::error_code code;
        const bool loginItemExists = std::filesystem::exists(std::filesystem::symlink_status(LoginItem::file(), code));
        if (loginItemExists != settings.startWithWindows) {
            settings.startWithWindows = loginItemExists;
            saveSettings();
        }
    }

    // The installed program known to the desktop as an installed application
    // is: in the menus with its logo, and opening kestrilo:// links. File
    // work and a child process, so off the main thread.
    if (!statics_.sandboxed && statics_.installed && env_.bundle) {
        if (auto resources = env_.bundle->resourceURL()) {
            std::packaged_task<void()> keep([entry = *resources / "linux" / ApplicationEntry::fileName,
                                             executable = UpdatePolicy::installedExecutable()] {
                DesktopIntegration::keep(entry, executable);
            });
            desktopIntegration_ = keep.get_future();
            // A task the queue drops leaves the future ready (a broken promise).
            platform::GlobalQueue::get(platform::QualityOfService::utility)->perform(std::move(keep));
        }
    }

    // 9. The gesture engine; nothing runs yet.
    step("engine");
    engine = std::make_shared<GestureEngine>(settings, env_.desktop, actions, env_.clock, env_.mainLoop);
    gestures = GestureListener::create(stats, env_.clock, env_.mainLoop, [weak = weak_from_this()](const GestureEvent& event) {
        auto self = weak.lock();
        if (!self || !self->settingsWindow) return;
        self->settingsWindow->post(GestureMessage{event});
    });
    engine->setOnGesture([listener = gestures](const GestureEvent& event) { listener->heard(event); });

    // 10. The event tap, when this instance may use it.
    if (!statics_.sandboxed || statics_.hooksInSandbox) startEngine();

    // 11.
    Diag::log([&] {
        return fmt::format("start: sandbox={} running={} accessibility={}", text(statics_.sandboxed),
                           text(engine->isRunning()), text(accessibility));
    });

    // 12-13. The mouse service and every hook between the services.
    step("mouse");
    // A sandbox writes to the mice only with its hooks on.
    const auto access = !statics_.sandboxed || statics_.hooksInSandbox ? MouseService::Access::readWrite
                                                                       : MouseService::Access::readOnly;
    mouse = MouseService::create(access, env_.hid, env_.clock);
    // Nor the mice's buttons: the service gives them back without its
    // worker and without the main thread.
    if (env_.beforeForcedEnd) {
        env_.beforeForcedEnd([mouse = mouse, query = env_.processQuery] {
            mouse->restoreAll(query(OptionsPlusWatcher::agentName) ? MouseService::OptionsPlus::running
                                                                   : MouseService::OptionsPlus::notRunning);
            Diag::log([] { return std::string(forcedEndButtonsLine); });
        });
    }
    installHooks();
    optionsPlus->start();

    // 14.
    updateDivert();

    // 15. The device settings to write, then the devices opened.
    raiseApply();
    mouse->start();

    // 16. The statistics save, every 60 s (it writes only what changed).
    statsTimer = env_.mainLoop->addRepeatingTimer(env_.clock->now() + statsSaveInterval, statsSaveInterval,
                                                  [stats = stats] { stats->save(); });

    // 17.
    step("menus");
    buildMenus();

    // 18. The account service, with the two settings hooks (readSettings and
    // updateSettings below) as its SettingsSyncer.Hooks.
    {
        AccountService::Environment accountEnv;
        accountEnv.mainLoop = env_.mainLoop;
        accountEnv.clock = env_.clock;
        accountEnv.transport = std::make_shared<CurlTransport>();
        accountEnv.dataDirectory = SettingsStore::dataDirectory();
        accountEnv.sandboxed = statics_.sandboxed;
        // The start address holds the sign-in's challenge and link ticket,
        // which no command line may show: the browser is sent a page of ours
        // that leads there, gone once the attempt has ended.
        accountEnv.openURL = [weak = weak_from_this()](const std::string& address) -> platform::Subscription {
            auto self = weak.lock();
            if (!self) return {};
            const auto page = self->browser->leadTo(address);
            if (!page) {
                Diag::log([] { return std::string("account: OPEN FAILED: no page to lead the browser to the sign-in"); });
                return {};
            }
            if (!self->env_.desktop.workspace().openFile(page->string())) {
                self->browser->remove(*page);
                return {};
            }
            return platform::Subscription([weak, path = *page] {
                if (auto self = weak.lock()) self->browser->remove(path);
            });
        };
        accountEnv.syncers.settings = SessionSettingsSync::factory(syncHooks(), accountEnv.dataDirectory);
        accountEnv.syncers.stats = SessionStatsSync::factory(accountEnv.dataDirectory);
        account = AccountService::create(std::move(accountEnv));
    }
    {
        const auto weak = weak_from_this();
        account->onChange = [weak](const AccountService::State& state) {
            if (auto self = weak.lock(); self && self->settingsWindow)
                self->settingsWindow->post(AccountMessage{state.toJSON()});
        };
        account->onResult = [weak](const AccountResult& result) {
            if (auto self = weak.lock(); self && self->settingsWindow) self->settingsWindow->post(result.toJSON());
        };
        account->onSettingsChanged = [weak] {
            if (auto self = weak.lock(); self && self->settingsWindow) self->settingsWindow->postState();
        };
        account->onStatsChanged = [weak] {
            if (auto self = weak.lock(); self && self->settingsWindow) self->settingsWindow->postStats();
        };
        account->stats = stats;
    }
    account->start();

    // 19. The update service.
    createUpdateService();

    // 20. The two notifications of a second launch.
    observeNotifications();

    // 21.
    launched = true;
    step("launched");

    // 22.
    firstWindow();

    // 23. Leftovers of an update, outside a sandbox, when installed.
    if (!statics_.sandboxed && statics_.installed) UpdateService::removeLeftoverOldApp();
}

void AppDelegate::createUpdateService() {
    UpdateService::Setup setup;
    setup.mainLoop = env_.mainLoop;
    setup.base = AccountEndpoints::base().text();
    if (env_.bundle) setup.bundlePath = env_.bundle->path();
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view pair = *entry;
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos)
            setup.environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }
    setup.workspace = &env_.desktop.workspace();
    setup.fetchManifest =
        UpdateService::fetchThrough(std::make_shared<CurlTransport>(CurlTransport::Options{.area = "update"}));
    setup.terminate = [application = &env_.application] { application->terminate(); };
    updates = UpdateService::create(statics_.version, FailedUpdate::fromArguments(statics_.arguments), std::move(setup));
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    updates->autoUpdate = [weak] {
        auto self = weak.lock();
        return self && self->settings.autoUpdate;
    };
    updates->isHolding = [weak] {
        auto self = weak.lock();
        return self && self->engine && self->engine->input().holding();
    };
    updates->settingsOpen = [weak] {
        auto self = weak.lock();
        return self && self->settingsWindow != nullptr;
    };
    updates->onChange = [weak](const UpdateService::State& state) {
        auto self = weak.lock();
        if (!self || !self->settingsWindow) return;
        self->settingsWindow->post(UpdateMessage{state.toJSON()});
    };
    updates->start();
}

void AppDelegate::installHooks() {
    const auto loop = env_.mainLoop;
    const auto weak = weak_from_this();

    mouse->onDevicesChanged = [stats = stats, clock = env_.clock, weak, loop](const std::vector<MouseInfo>& mice) {
        const auto now = clock->wallNow();
        for (const MouseInfo& m : mice)
            if (m.online && m.battery) stats->recordBattery(m.name, *m.battery, m.charging, now);
        loop->perform([weak, mice] {
            if (auto self = weak.lock(); self && self->settingsWindow) {
                self->settingsWindow->post(DevicesMessage{mice});
            }
            if (auto self = weak.lock()) self->sawMice(mice);
            if (auto self = weak.lock()) self->alertBattery(mice);
        });
    };
    MouseRoad::connect(*mouse, engine);
    actions->setToggleWheelMode([service = std::weak_ptr<MouseService>(mouse)](const std::optional<std::string>& id) {
        if (auto mouse = service.lock()) mouse->switchWheel(id, std::nullopt);
    });
    optionsPlus->onChange = [weak](bool) {
        if (auto self = weak.lock()) self->updateDivert();
    };
}

void AppDelegate::observeNotifications() {
    if (!env_.notifications) return;
    const auto weak = weak_from_this();
    const auto received = [](const std::string& name) {
        Diag::log([&] { return fmt::format("start: {} received", name); });
    };
    observers_.push_back(env_.notifications->observe(statics_.showNotification, env_.mainLoop, [weak, received] {
        if (auto self = weak.lock()) {
            received(self->statics_.showNotification);
            self->showSettings();
        }
    }));
    observers_.push_back(env_.notifications->observe(statics_.previewBatteryAlertNotification, env_.mainLoop, [weak, received] {
        if (auto self = weak.lock()) {
            received(self->statics_.previewBatteryAlertNotification);
            self->step("previewBatteryAlert");
            self->previewBatteryAlert();
        }
    }));
}

void AppDelegate::firstWindow() {
    if (statics_.previewRequested) {
        previewTimer_ = env_.mainLoop->addTimer(env_.clock->now() + previewDelay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->step("previewBatteryAlert");
                self->previewBatteryAlert();
            }
        });
        return;
    }
    if (pendingLink) {
        auto link = std::move(*pendingLink);
        pendingLink.reset();
        openLink(link);
        return;
    }
    if (!statics_.background) showSettings();
}

// ---------------------------------------------------------------------------
// Accessibility and the event tap

void AppDelegate::startEngine() {
    step("startEngine");
    auto& trust = env_.desktop.accessibility();
    if (trust.isProcessTrusted(platform::Accessibility::Prompt::yes)) {
        if (engine->isRunning()) {
            accessibility = true;
            return;
        }
        if (engine->start()) {
            accessibility = true;
            return;
        }
    }
    accessibility = false;
    Diag::log([] { return std::string("start: not trusted for Accessibility, or the tap failed; waiting"); });
    if (trustTimer) trustTimer->invalidate();
    trustTimer = env_.mainLoop->addRepeatingTimer(env_.clock->now() + trustPollInterval, trustPollInterval,
                                                  [weak = weak_from_this()] {
                                                      if (auto self = weak.lock()) self->pollTrust();
                                                  });
}

void AppDelegate::pollTrust() {
    if (!env_.desktop.accessibility().isProcessTrusted(platform::Accessibility::Prompt::no)) return;
    if (!engine->isRunning() && !engine->start()) return;
    if (trustTimer) trustTimer->invalidate();
    trustTimer.reset();
    accessibility = true;
    reconfigureEngine();
    updateDivert();
    Diag::log([] { return std::string("start: trusted, tap installed"); });
    step("trusted");
    if (settingsWindow) settingsWindow->post(StatusMessage{windowApp->hostStatus()});
}

// ---------------------------------------------------------------------------
// The hand-over

bool AppDelegate::handOverToRunningInstance() {
    if (!env_.bundle) return false;
    const auto identifier = env_.bundle->identifier();
    if (!identifier || !env_.runningApplications) return false;
    const auto own = static_cast<std::int32_t>(::getpid());
    const auto running = env_.runningApplications->registerAndList(*identifier);
    const auto other = std::ranges::find_if(running, [own](const auto& app) { return app.pid != own; });
    if (other == running.end()) return false;
    handOverTo(other->pid);
    return true;
}

void AppDelegate::handOverTo(std::int32_t pid) {
    if (env_.notifications) {
        env_.notifications->post(statics_.previewRequested ? statics_.previewBatteryAlertNotification
                                                           : statics_.showNotification);
    }
    // This process yields its activation to the other one, which is then
    // brought forward.
    if (!statics_.previewRequested && env_.runningApplications) env_.runningApplications->activate(pid);
}

// ---------------------------------------------------------------------------
// Addresses

void AppDelegate::applicationOpen(const std::vector<std::string>& urls) {
    std::optional<std::string> chosen;
    for (const auto& url : urls) {
        auto link = Link::parse(url);
        if (!link) {
            Diag::log([] { return std::string("start: REFUSED a malformed address"); });
            continue;
        }
        if (link->scheme == "kestrilo") chosen = url;
    }
    if (!chosen) return;
    if (launched) {
        openLink(*chosen);
    } else {
        pendingLink = std::move(chosen);
    }
}

void AppDelegate::openLink(const std::string& url) {
    step("openLink");
    if (auto link = Link::parse(url); link && link->host && (*link->host == "open" || *link->host == "signed-in"))
        env_.desktop.menuBar().activate(platform::MenuBar::OverOtherApps::yes);
    showSettings();
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    showSettings();
    return true;
}

void AppDelegate::showSettings() {
    env_.mainLoop->assertOnLoop();
    step("showSettings");
    if (!settingsWindow) {
        auto controller = SettingsWindowController::create(
            *windowApp, {.mainLoop = env_.mainLoop,
                         .root = SchemeHandler::root(),
                         .present = env_.presentSettings ? env_.presentSettings
                                                         : [browser = browser.get()](const std::string& address) {
                                                               browser->open(address);
                                                           }});
        controller->onPage = [listener = gestures, browser = browser.get()](bool connected) {
            if (listener) listener->setPageShown(connected);
            if (connected) browser->pageConnected();
        };
        controller->onClose = [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (self->gestures) self->gestures->setPageShown(false);
            self->settingsWindow.reset();
            self->env_.desktop.menuBar().setActivationPolicy(platform::ActivationPolicy::accessory);
        };
        settingsWindow = std::move(controller);
        if (account) account->settingsOpened();
        if (updates) updates->settingsOpened();
    }
    env_.desktop.menuBar().setActivationPolicy(platform::ActivationPolicy::regular);
    env_.desktop.menuBar().activate(platform::MenuBar::OverOtherApps::no);
    settingsWindow->show();
}

// ---------------------------------------------------------------------------
// Settings sync's hooks

void AppDelegate::readSettings(std::function<void(AppSettings)> answer) {
    env_.mainLoop->perform([self = shared_from_this(), answer = std::move(answer)] { answer(self->settings); });
}

void AppDelegate::updateSettings(std::function<AppSettings(AppSettings)> transform, std::function<void(bool)> answer) {
    env_.mainLoop->perform([self = shared_from_this(), transform = std::move(transform), answer = std::move(answer)] {
        auto changed = SettingsStore::normalize(transform(self->settings));
        const bool differs = !(changed == self->settings);
        if (differs) {
            self->applySettings(std::move(changed));
            // Told now rather than when the sync ends: a sync that fails after
            // this never reports the change, and the page's next save would
            // send the old values back down the road and out to the server.
            if (self->settingsWindow) self->settingsWindow->postState();
        }
        answer(differs);
    });
}

SettingsSyncer::Hooks AppDelegate::syncHooks() {
    auto self = shared_from_this();
    return {
        [self](std::function<void(AppSettings)> answer) { self->readSettings(std::move(answer)); },
        [self](SettingsSyncer::Transform transform, std::function<void(bool)> answer) {
            self->updateSettings(std::move(transform), std::move(answer));
        },
    };
}

// ---------------------------------------------------------------------------
// Shutdown

bool AppDelegate::optionsPlusRunsNow() const { return env_.processQuery(OptionsPlusWatcher::agentName); }

void AppDelegate::applicationWillTerminate() {
    step("terminate");
    // The page hears the goodbye first and locks at once, instead of when
    // the last step of the shutdown lets its host go.
    if (settingsWindow) settingsWindow->window.performClose();
    // 1.
    if (trustTimer) trustTimer->invalidate();
    if (statsTimer) statsTimer->invalidate();
    if (previewTimer_) previewTimer_->invalidate();
    if (dataFolderTimer_) dataFolderTimer_->invalidate();
    // 2.
    optionsPlus->stop();
    // 3.
    if (engine) {
        step("stopEngine");
        engine->stop();
    }
    // 4. Diverted buttons go back to the mice, unless Logi Options+ owns them now.
    if (mouse) {
        step("restoreMice");
        mouse->restoreAll(optionsPlusRunsNow() ? MouseService::OptionsPlus::running
                                                : MouseService::OptionsPlus::notRunning);
        mouse->stop();
    }
    // 5.
    if (stats) stats->save();
    // 6.
    // Blocks at most 2 s, without the main loop.
    if (account) account->pushStatsOnQuit();
    // The account service holds the settings hooks, and they hold this
    // delegate: let it go now that its last push is done, or the delegate,
    // and every service it would stop and join on its way out, outlives
    // its owner.
    account.reset();
    observers_.clear();
    actions->drain();
    // The desktop entry's work of this start, which its tool's time-out bounds.
    if (desktopIntegration_.valid() &&
        desktopIntegration_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        Diag::log([] { return std::string(quitWaitsForDesktopEntry); });
        desktopIntegration_.wait();
    }
    step("terminated");
}

// ---------------------------------------------------------------------------
// The low-battery alert

void AppDelegate::alertBattery(const std::vector<MouseInfo>& mice) { batteryAlerts->alertBattery(mice); }

void AppDelegate::previewBatteryAlert() { batteryAlerts->previewBatteryAlert(); }

}  // namespace kestrilo
