/*
 * Answers the settings page's questions and carries out its commands by forwarding them to the
 * application delegate, which holds the settings and the services. The engine, statistics,
 * updates, browser and account may be absent, so the methods using them test the pointer on every
 * call: queries then return nothing or a fallback, and commands do nothing. State leaves here as
 * JSON values or as a HostStatus assembled afresh for each request.
 */
#include "app/shell/SettingsWindowApp.h"

#include "app/account/AccountService.h"
#include "app/shell/BrowserLauncher.h"
#include "app/mouse/ScrollSetting.h"
#include "app/shell/AppDelegate.h"
#include "app/update/UpdateService.h"
#include "core/stats/StatsStore.h"

namespace kestrilo {

const AppSettings& SettingsWindowApp::settings() const { return delegate_.settings; }

void SettingsWindowApp::applySettings(AppSettings settings) { delegate_.applySettings(std::move(settings)); }

void SettingsWindowApp::setDevice(const std::string& name, DeviceSettings device) {
    delegate_.setDevice(name, std::move(device));
}

HostStatus SettingsWindowApp::hostStatus() {
    HostStatus status;
    status.version = delegate_.statics().version;
    // Without an engine this is false, so the page sees the same value for a missing engine as for
    // a stopped one.
    status.running = delegate_.engine && delegate_.engine->isRunning();
    status.sandbox = delegate_.statics().sandboxed;
    status.accessibility = delegate_.accessibility;
    status.captureApp = HostStatus::shottrInstalled();
    status.scroll = ScrollSpeed::Status(ScrollSetting::read());
    // A Wayland session has no system scroll speed for a program to set either.
    status.scroll.applies = delegate_.desktop().followsScrollSpeed() && !delegate_.waylandSession();
    status.wayland = delegate_.waylandSession();
    status.xwayland = delegate_.xwaylandSession();
    switch (delegate_.statusItemPresence()) {
    case platform::StatusItem::Presence::shown: status.statusItem = "shown"; break;
    case platform::StatusItem::Presence::withoutMenu: status.statusItem = "withoutMenu"; break;
    case platform::StatusItem::Presence::notShown: status.statusItem = "notShown"; break;
    }
    return status;
}

// The delegate keeps ownership. The pointer is null while it holds no mouse service, so callers
// must test it.
MouseService* SettingsWindowApp::mouseService() { return delegate_.mouse.get(); }

ActionRunner* SettingsWindowApp::actionRunner() { return delegate_.actions.get(); }

platform::Workspace* SettingsWindowApp::workspace() { return &delegate_.desktop().workspace(); }

platform::WindowServer* SettingsWindowApp::windowServer() { return &delegate_.desktop().windowServer(); }

// Reads the time through clock_ and converts it with the store's own function, which keeps it in
// the same unit as the statistics.
std::int64_t SettingsWindowApp::nowMilliseconds() { return StatsStore::milliseconds(clock_->wallNow()); }

std::optional<json::Value> SettingsWindowApp::statsSnapshot() {
    if (!delegate_.stats) return std::nullopt;
    return delegate_.stats->snapshot().toJSON();
}

std::optional<json::Value> SettingsWindowApp::updateState() {
    if (!delegate_.updates) return std::nullopt;
    return delegate_.updates->state().toJSON();
}

void SettingsWindowApp::updateNow() {
    if (!delegate_.updates) return;
    // The request is recorded before check() runs, so it is already in place for whatever that
    // check finds.
    delegate_.updates->installRequested = true;
    delegate_.updates->check();
}

void SettingsWindowApp::quit() { delegate_.quit(); }

std::string SettingsWindowApp::whyNoPageWindow() {
    // The qualified name calls the base class's own version, without virtual dispatch, as the
    // answer when there is no browser launcher.
    return delegate_.browser ? delegate_.browser->whyNoWindow() : SettingsWindowController::App::whyNoPageWindow();
}

void SettingsWindowApp::writeScrollSpeed(double value) { ScrollSetting::write(value); }

void SettingsWindowApp::openAddress(const std::string& address) { delegate_.desktop().workspace().openURL(address); }

void SettingsWindowApp::chooseFile(platform::OpenPanelRequest request, Chosen chosen) {
    platform::OpenPanel* panel = delegate_.openPanel();
    // With no panel the callback still runs, with nothing chosen and before chooseFile returns, so
    // a caller must be ready for an immediate answer.
    if (!panel) return chosen(std::nullopt);
    panel->begin(std::move(request), std::move(chosen));
}

void SettingsWindowApp::handleAccount(std::string_view type, const json::Object& body) {
    if (delegate_.account) delegate_.account->handle(std::string(type), json::Value(body));
}

std::optional<json::Value> SettingsWindowApp::accountState() {
    if (!delegate_.account) return std::nullopt;
    return delegate_.account->state().toJSON();
}

void SettingsWindowApp::schedulePush() {
    if (delegate_.account) delegate_.account->schedulePush();
}

void SettingsWindowApp::statsOpened() {
    if (delegate_.account) delegate_.account->statsOpened();
}

std::optional<json::Value> SettingsWindowApp::computers(const json::Value& local, std::int64_t now) {
    if (!delegate_.account) return std::nullopt;
    auto stats = Stats::fromJSON(local);
    // Nothing is returned both for a missing account and for local statistics that do not parse;
    // the account never receives an unparsed value.
    if (!stats) return std::nullopt;
    return delegate_.account->computers(*stats, now);
}

}  // namespace kestrilo
