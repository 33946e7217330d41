/*
 * Carries the conversation between the application and the settings page in a browser, and steers
 * the browser window once it is known to show the page. Page messages enter through didReceive(),
 * are told apart by type in handle(), and answers leave through post() as script calls. A page's
 * "ready" starts the timed search for its window and brings it the current state. Timers and
 * callbacks given to other services hold weak references, so one that comes late finds the
 * controller gone and does nothing. Once windowWillClose() has set closed, messages are neither
 * handled nor posted.
 */
#include "app/shell/SettingsWindowController.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "app/input/ActionRunner.h"
#include "app/input/Games.h"
#include "app/mouse/MouseService.h"
#include "core/model/GestureAction.h"
#include "core/model/SmartShiftSettings.h"
#include "core/shell/AccountMessage.h"
#include "core/shell/ApplicationEntry.h"
#include "core/shell/BridgeScript.h"
#include "core/shell/DevicesMessage.h"
#include "core/shell/GamePickedMessage.h"
#include "core/shell/GamesMessage.h"
#include "core/shell/PickedMessage.h"
#include "core/shell/StateMessage.h"
#include "core/shell/StatsMessage.h"
#include "core/shell/StatusMessage.h"
#include "core/shell/TestedMessage.h"
#include "core/shell/UpdateMessage.h"
#include "core/store/Diag.h"
#include "core/store/Locations.h"
#include "app/shell/WeakScriptHandler.h"

namespace kestrilo {

namespace {
constexpr std::string_view handlerName = "kestrilo";
// How often the page's window is looked for, and how soon a zoom asked of the
// window manager is read back.
constexpr auto searchInterval = std::chrono::milliseconds(100);
constexpr auto zoomReadBack = std::chrono::milliseconds(300);

// Tells this page's window from any other, this run's and every other's.
std::string newMark() {
    static std::random_device source;
    // Padded with zeros to eight hex digits: 255 gives "000000ff".
    return fmt::format("{:08x}", source());
}

// Where both panels open: the folder of the desktop's application entries,
// else the home folder (nothing, the desktop's choice, when neither is there).
std::filesystem::path applicationsFolder() {
    std::error_code error;
    const std::filesystem::path entries = "/usr/share/applications";
    // The error_code overload answers false instead of throwing, so a folder that cannot be
    // examined simply leads to the next choice.
    if (std::filesystem::is_directory(entries, error)) return entries;
    auto home = Locations::home();
    if (home && std::filesystem::is_directory(*home, error)) return *home;
    return {};
}
}  // namespace

std::shared_ptr<SettingsWindowController> SettingsWindowController::create(App& app, Options options) {
    // The callbacks below need weak references to an already shared controller, which a
    // constructor cannot give out; hence the wiring is done here and the constructor is private.
    std::shared_ptr<SettingsWindowController> controller(new SettingsWindowController(app, std::move(options)));
    std::weak_ptr<SettingsWindowController> weak = controller;
    controller->webView->addScriptMessageHandler(std::make_shared<WeakScriptHandler>(weak), std::string(handlerName));
    // The controller owns the window and the web view, so a strong capture in their callbacks
    // would form a cycle that keeps all three alive.
    controller->window.setDelegate({
        .windowWillClose = [weak] { if (auto self = weak.lock()) self->windowWillClose(); },
        .windowDidResize = [weak] { if (auto self = weak.lock()) self->windowDidResize(); },
    });
    controller->webView->onBridgeConnected = [weak] { if (auto self = weak.lock()) self->bridgeConnected(); };
    controller->webView->onBridgeClosed = [weak] { if (auto self = weak.lock()) self->bridgeClosed(); };
    // Loading comes last, so that the message handler and both bridge callbacks are in place
    // before a page can connect.
    controller->webView->load(SchemeHandler::start);
    return controller;
}

SettingsWindowController::SettingsWindowController(App& app, Options options)
    : app(app), options_(std::move(options)) {
    webView = BridgeWebView::create(SchemeHandler(options_.root), options_.mainLoop);
}

SettingsWindowController::~SettingsWindowController() {
    for (auto* timer : {&graceTimer_, &searchTimer_, &zoomCheck_})
        if (*timer) (*timer)->invalidate();
}

// The mark "000000ff" gives "Kestrilo · 000000ff". The page is sent only the mark, so the title it
// builds must use this same prefix.
std::string SettingsWindowController::markedTitle(std::string_view mark) { return fmt::format("Kestrilo · {}", mark); }

// Takes one of three ways: a connected page has its window brought forward, an address handed out
// a moment ago is waited for, and otherwise a fresh address is presented.
void SettingsWindowController::show() {
    if (closed) return;
    if (window.isMiniaturized()) window.deminiaturize();
    if (webView->bridgeConnected()) {
        // The browser brings nothing forward by itself: the window known to
        // show the page is asked of the window manager (a page in a tab has
        // none, and is left as it is).
        if (pageWindow_) {
            Diag::log([&] { return fmt::format("page: window 0x{:x} brought forward", *pageWindow_); });
            requestPageWindow(platform::WindowServer::WindowRequest::bringForward);
        }
        return;
    }
    // A browser that was just given the page is still opening it: a second
    // address now would only open a second window.
    const auto now = options_.mainLoop->clock().now();
    // bridgeConnected() sets pageSincePresented_, so a page that did connect and has gone again
    // does not hold back a new address, even within the lifetime of the last one.
    if (lastPresented_ && !pageSincePresented_ && now - *lastPresented_ < LoopbackWebHost::codeLifetime) return;
    auto address = webView->openAddress();
    if (!address || !options_.present) return;
    // Recorded only when an address really goes out; an attempt that returned above must not make
    // the next show() wait.
    lastPresented_ = now;
    pageSincePresented_ = false;
    options_.present(*address);
}

// Drops the message silently when the window is closed or the value cannot be encoded; callers are
// not told.
void SettingsWindowController::post(const json::Value& message) {
    if (closed) return;
    auto text = BridgeScript::encode(message);
    if (!text) return;
    webView->evaluateJavaScript(BridgeScript::receiveCall(*text));
}

void SettingsWindowController::postState() {
    post(StateMessage{app.settings(), app.hostStatus()});
    // Must come before windowMessage(), which reads lastZoomed rather than asking for the state
    // itself.
    lastZoomed = zoomed();
    post(windowMessage());
}

WindowMessage SettingsWindowController::windowMessage() const {
    platform::WindowServer* windows = app.windowServer();
    const auto supports = [&](platform::WindowServer::WindowRequest request) {
        // With no page window found this answers true, but controls is false in the same message.
        // Once one is found the window server decides, and a missing server counts as no support.
        return !pageWindow_ || (windows && windows->supportsRequest(request));
    };
    return WindowMessage{.maximized = lastZoomed.value_or(false),
                         .controls = pageWindow_.has_value(),
                         .minimize = supports(platform::WindowServer::WindowRequest::minimize),
                         .zoom = supports(platform::WindowServer::WindowRequest::toggleZoom),
                         .mark = mark_};
}

// The browser window's real state wins when the window server can tell it; otherwise the
// controller's own window answers.
bool SettingsWindowController::zoomed() const {
    platform::WindowServer* windows = app.windowServer();
    if (pageWindow_ && windows) {
        if (auto real = windows->windowZoomed(*pageWindow_)) return *real;
    }
    return window.isZoomed();
}

// Starts afresh for each "ready", since a reloaded or reopened page may sit in another window: the
// old find, mark and timer go first. Where the desktop cannot act on windows no mark is made, and
// the page is told of no controls.
void SettingsWindowController::lookForPageWindow() {
    if (searchTimer_) searchTimer_->invalidate();
    searchTimer_.reset();
    pageWindow_.reset();
    mark_.reset();
    platform::WindowServer* windows = app.windowServer();
    if (!windows || !windows->actsOnWindows()) return;
    mark_ = newMark();
    const auto now = options_.mainLoop->clock().now();
    // With the default five seconds and a look every 100 ms, about fifty looks are made. The first
    // comes after one interval, as the page has yet to receive the mark and put it in its title.
    searchEnd_ = now + options_.windowSearch;
    std::weak_ptr<SettingsWindowController> weak = weak_from_this();
    searchTimer_ = options_.mainLoop->addTimer(now + searchInterval, [weak] {
        if (auto self = weak.lock()) self->searchPageWindow();
    });
}

void SettingsWindowController::searchPageWindow() {
    searchTimer_.reset();
    platform::WindowServer* windows = app.windowServer();
    if (closed || !mark_ || !windows) return;
    const auto found = windows->windowTitled(markedTitle(*mark_));
    const auto now = options_.mainLoop->clock().now();
    // The look comes before the time check, so a window found on the very last look still counts.
    if (!found && now < searchEnd_) {
        std::weak_ptr<SettingsWindowController> weak = weak_from_this();
        searchTimer_ = options_.mainLoop->addTimer(now + searchInterval, [weak] {
            if (auto self = weak.lock()) self->searchPageWindow();
        });
        return;
    }
    // Cleared whether or not a window was found: the message posted below then carries no mark,
    // and the guard above stops any further search.
    mark_.reset();
    pageWindow_ = found;
    if (found) {
        Diag::log([&] { return fmt::format("page: shown in window 0x{:x}; its window buttons act on it", *found); });
        // Chromium names the window after the page's path, which differs at
        // every launch: the program's own class lets task lists match it.
        (void)windows->setWindowClass(*found, std::string(ApplicationEntry::windowInstance),
                                      std::string(ApplicationEntry::windowClass));
    } else {
        Diag::log([&] {
            return fmt::format("page: no window shows the page alone ({}); no window buttons", app.whyNoPageWindow());
        });
    }
    // Read again because zoomed() may now answer for the browser's window instead of the
    // controller's own.
    lastZoomed = zoomed();
    post(windowMessage());
}

// Does nothing without a known window, so callers need not check first. A refused request is taken
// to mean that the window is gone, and the page is then told to stop drawing its buttons.
void SettingsWindowController::requestPageWindow(platform::WindowServer::WindowRequest request) {
    platform::WindowServer* windows = app.windowServer();
    if (!pageWindow_ || !windows) return;
    if (windows->requestWindow(*pageWindow_, request)) return;
    // The window went (or the server did): its buttons would do nothing now.
    pageWindow_.reset();
    post(windowMessage());
}

void SettingsWindowController::postStats() {
    auto snapshot = app.statsSnapshot();
    if (!snapshot) return;
    // One reading of the time serves both the message and the list of computers, so the two cannot
    // disagree.
    const std::int64_t now = app.nowMilliseconds();
    post(StatsMessage{*snapshot, now, app.computers(*snapshot, now)});
}

void SettingsWindowController::postDevices() {
    MouseService* mice = app.mouseService();
    // Without a mouse service an empty list is still sent, so the page gets an answer rather than
    // silence.
    post(DevicesMessage{mice ? mice->publishedMice() : std::vector<MouseInfo>{}});
}

void SettingsWindowController::scanGames() {
    platform::Workspace* workspace = app.workspace();
    if (!workspace) return;
    std::weak_ptr<SettingsWindowController> weak = weak_from_this();
    // The result comes through the callback and is dropped if the controller has gone or closed by
    // then.
    Games::scan(*workspace, app.settings().gamePaths,
                [weak](std::vector<GameInfo> games) {
                    if (auto self = weak.lock()) self->post(GamesMessage{std::move(games)});
                },
                options_.mainLoop);
}

void SettingsWindowController::didReceive(const ScriptMessage& message) {
    if (closed) return;
    auto page = PageMessage::fromValue(message.body);
    if (!page) return;
    handle(page->type, *page);
}

// Dispatches one page message by its type. A type that matches nothing falls through to the end
// and is ignored, as is a message whose needed fields are absent or cannot be decoded.
void SettingsWindowController::handle(std::string_view type, const PageMessage& message) {
    if (type == "ready") {
        // Must precede postState(), whose window message carries the new mark to the page; without
        // it the page could not title its window for the search.
        lookForPageWindow();
        postState();
        postDevices();
        scanGames();
        if (auto account = app.accountState()) post(AccountMessage{std::move(*account)});
        if (auto update = app.updateState()) post(UpdateMessage{std::move(*update)});
        return;
    }
    if (std::find(std::begin(accountActions), std::end(accountActions), type) != std::end(accountActions)) {
        // Account messages are passed on undecoded, with their whole body.
        app.handleAccount(type, message.body);
        return;
    }
    if (type == "save") {
        auto settings = message.decode<AppSettings>("settings", "AppSettings");
        if (!settings) return;
        // The page sends back a whole settings object that may be older than the latest device
        // change. The live devices and known mice replace its copies, so a save cannot undo them;
        // device settings change through "setDevice" instead.
        settings->devices = app.settings().devices;
        settings->knownMice = app.settings().knownMice;
        app.applySettings(std::move(*settings));
        app.schedulePush();
        post(StatusMessage{app.hostStatus()});
        return;
    }
    if (type == "test") {
        auto action = message.decode<GestureAction>("action", "GestureAction");
        if (!action) return;
        ActionRunner* runner = app.actionRunner();
        if (!runner) return;
        // The page says so when what was tried did not work: the user is
        // there to read it, where a gesture's failure is only logged.
        std::weak_ptr<SettingsWindowController> weak = weak_from_this();
        runner->enqueue(std::move(*action), std::nullopt,
                        [weak, loop = options_.mainLoop](std::optional<std::string> failure) {
                            // The failure is handed over to the main loop, the only place where
                            // the controller may be used. The loop is captured by itself, so this
                            // works even after the controller has gone.
                            loop->perform([weak, failure = std::move(failure)] {
                                if (auto self = weak.lock()) self->post(TestedMessage{failure});
                            });
                        });
        return;
    }
    if (type == "pickProgram") return pickProgram();
    if (type == "pickGame") return pickGame();
    if (type == "refreshGames") return scanGames();
    if (type == "refreshDevices") {
        if (MouseService* mice = app.mouseService()) mice->requestRefresh();
        return;
    }
    if (type == "getStats") {
        postStats();
        // Only an explicit local flag of true skips this; a message without the flag counts as the
        // statistics being opened.
        if (message.flag("local") != true) app.statsOpened();
        return;
    }
    if (type == "setDevice") {
        auto name = message.text("name");
        if (!name || name->empty()) return;
        // Built anew from the message and not merged here with what is stored for the device.
        DeviceSettings device;
        device.dpi = message.wholeNumber("dpi");
        device.reportRateHz = message.wholeNumber("reportRateHz");
        device.smartShift = message.decode<SmartShiftSettings>("smartShift", "SmartShiftSettings");
        device.invertScroll = message.flag("invertScroll");
        device.invertThumbWheel = message.flag("invertThumbWheel");
        app.setDevice(*name, std::move(device));
        return;
    }
    if (type == "setWheelMode") {
        auto device = message.text("device");
        if (!device || device->empty()) return;
        MouseService* mice = app.mouseService();
        if (!mice) return;
        // Compared by model name on both sides, so the page's name need not equal the published
        // one exactly. The first online mouse of that model that supports SmartShift is taken.
        const std::string model = DeviceSettings::modelName(*device);
        const std::vector<MouseInfo> list = mice->publishedMice();
        auto it = std::find_if(list.begin(), list.end(), [&](const MouseInfo& m) {
            return m.online && m.smartShift.supported && DeviceSettings::modelName(m.name) == model;
        });
        if (it == list.end()) return;
        // Anything other than "free", a missing mode included, is passed as false.
        mice->setWheelMode(it->id, message.text("mode") == "free");
        return;
    }
    if (type == "setScroll") {
        if (auto value = message.number("value")) app.writeScrollSpeed(*value);
        // Posted whether or not a number came, so the page hears the host's own view after each
        // attempt.
        post(StatusMessage{app.hostStatus()});
        return;
    }
    if (type == "updateNow") return app.updateNow();
    if (type == "quit") return app.quit();
    if (type == "openAccessibility") return app.openAddress(std::string(accessibilityAddress));
    if (type == "drag") return beginDrag();
    using Request = platform::WindowServer::WindowRequest;
    if (type == "minimize") {
        requestPageWindow(Request::minimize);
        return window.miniaturize();
    }
    if (type == "maximize") {
        if (pageWindow_) {
            requestPageWindow(Request::toggleZoom);
            // The window manager zooms in its own time; the page hears of it then.
            std::weak_ptr<SettingsWindowController> weak = weak_from_this();
            // A second press replaces the waiting check: presses at 0 and 200 ms lead to one
            // reading at 500 ms, not to an extra one halfway through.
            if (zoomCheck_) zoomCheck_->invalidate();
            zoomCheck_ = options_.mainLoop->addTimer(options_.mainLoop->clock().now() + zoomReadBack, [weak] {
                if (auto self = weak.lock()) self->windowDidResize();
            });
        }
        return window.zoom();
    }
    if (type == "close") {
        requestPageWindow(Request::close);
        // Comes after the request to the browser's window, because closing can lead to onClose,
        // where the owner forgets the controller. The strong reference WeakScriptHandler holds
        // during the message keeps it alive until this returns.
        return window.performClose();
    }
}

void SettingsWindowController::pickProgram() {
    std::weak_ptr<SettingsWindowController> weak = weak_from_this();
    platform::OpenPanelRequest request;
    request.title = "Choose a program";
    request.startFolder = applicationsFolder();
    app.chooseFile(std::move(request),
                   [weak](std::optional<std::filesystem::path> chosen) {
                       auto self = weak.lock();
                       if (!self) return;
                       // Stays empty when the user cancels, and is posted all the same, so the
                       // page learns that the choice has ended.
                       std::optional<std::string> path;
                       if (chosen) path = chosen->string();
                       self->post(PickedMessage{std::move(path)});
                   });
}

void SettingsWindowController::pickGame() {
    std::weak_ptr<SettingsWindowController> weak = weak_from_this();
    platform::OpenPanelRequest request;
    request.title = "Add a game";
    request.startFolder = applicationsFolder();
    request.allowed = {platform::applicationsFilter(), platform::programsFilter()};
    app.chooseFile(std::move(request),
                   [weak](std::optional<std::filesystem::path> chosen) {
                       auto self = weak.lock();
                       // Unlike pickProgram(), a cancelled choice posts nothing.
                       if (!self || !chosen) return;
                       // Asked for now rather than captured when the panel opened: the panel may
                       // have stood open for long, and a raw pointer kept since then could be
                       // stale.
                       platform::Workspace* workspace = self->app.workspace();
                       if (!workspace) return;
                       self->post(GamePickedMessage{Games::picked(*workspace, *chosen)});
                   });
}

void SettingsWindowController::beginDrag() {
    // The browser moves its own window: a press in the page's title area
    // never reaches the host as a held button, so there is nothing to drag.
    if (!webView->lastMouseDown) return;
}

void SettingsWindowController::windowWillClose() {
    // Set first, so that nothing called during the teardown below can still post to the page.
    closed = true;
    for (auto* timer : {&graceTimer_, &searchTimer_, &zoomCheck_})
        if (*timer) (*timer)->invalidate();
    webView->removeScriptMessageHandler(handlerName);
    webView->stopLoading();
    if (onClose) {
        // Moved out and cleared before the call, so it runs at most once, and the function object
        // survives even if the call releases this controller.
        auto close = std::move(onClose);
        onClose = nullptr;
        close();
    }
}

// Serves both the window's own resize event and the delayed check after "maximize". Posts only on
// a change; while lastZoomed is unset it equals neither true nor false, so the first call posts.
void SettingsWindowController::windowDidResize() {
    const bool now = zoomed();
    if (lastZoomed == now) return;
    lastZoomed = now;
    post(windowMessage());
}

void SettingsWindowController::bridgeConnected() {
    pageSincePresented_ = true;
    if (onPage) onPage(true);
    // A page that returns within the grace period, as after a reload, cancels the pending close.
    if (graceTimer_) {
        graceTimer_->invalidate();
        graceTimer_.reset();
    }
}

void SettingsWindowController::bridgeClosed() {
    if (onPage) onPage(false);
    // onPage hears of the lost connection even after closing, but there is then no window left to
    // give a grace period.
    if (closed) return;
    std::weak_ptr<SettingsWindowController> weak = weak_from_this();
    if (graceTimer_) graceTimer_->invalidate();
    graceTimer_ = options_.mainLoop->addTimer(options_.mainLoop->clock().now() + options_.gracePeriod, [weak] {
        auto self = weak.lock();
        // Checked again when the timer fires, so a page that is connected by then keeps the window
        // open.
        if (!self || self->webView->bridgeConnected()) return;
        self->window.performClose();
    });
}

}  // namespace kestrilo
