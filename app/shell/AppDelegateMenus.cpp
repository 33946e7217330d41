// The status item with its menu, and the application's main menu. The
// program has no Dock icon while the settings window is closed; the status
// item is its permanent presence.

#include <cstdio>

#include <fmt/format.h>

#include "app/shell/AppDelegate.h"
#include "app/shell/MenuBarLogo.h"
#include "app/shell/SettingsWindowApp.h"
#include "app/shell/SettingsWindowController.h"
#include "core/shell/StatusMessage.h"
#include "core/store/Diag.h"

namespace kestrilo {

namespace {

using platform::Menu;
using platform::MenuItem;

std::shared_ptr<MenuItem> submenuItem(std::string title, std::shared_ptr<Menu> submenu) {
    auto item = MenuItem::make(std::move(title), {});
    item->submenu = std::move(submenu);
    return item;
}

}  // namespace

std::shared_ptr<Menu> AppDelegate::buildStatusMenu() {
    auto menu = std::make_shared<Menu>();
    const auto weak = weak_from_this();
    menu->menuNeedsUpdate = [weak](Menu& opened) {
        if (auto self = weak.lock()) self->menuNeedsUpdate(opened);
    };

    auto open = menu->add(MenuItem::make(std::string(openTitle), "showSettings:"));
    open->target = [weak] {
        if (auto self = weak.lock()) self->showSettings();
    };
    enabledItem = menu->add(MenuItem::make(std::string(enabledTitle), "toggleEnabled:"));
    enabledItem->checkable = true;
    enabledItem->target = [weak] {
        if (auto self = weak.lock()) self->toggleEnabled();
    };
    menu->add(MenuItem::separatorItem());
    // No target: the application itself terminates, through the shutdown.
    menu->add(MenuItem::make(std::string(quitTitle), "terminate:", "q"));
    menu->add(MenuItem::separatorItem());
    auto version = menu->add(MenuItem::make("Kestrilo " + statics_.version, {}));
    version->enabled = false;
    return menu;
}

std::shared_ptr<Menu> AppDelegate::buildMainMenu() {
    auto main = std::make_shared<Menu>();

    auto app = std::make_shared<Menu>();
    app->add(MenuItem::make("About Kestrilo", "orderFrontStandardAboutPanel:"));
    app->add(MenuItem::separatorItem());
    app->add(MenuItem::make("Hide Kestrilo", "hide:", "h"));
    app->add(MenuItem::separatorItem());
    app->add(MenuItem::make("Quit Kestrilo", "terminate:", "q"));
    main->add(submenuItem("Kestrilo", app));

    // No Linux panel shows the main menu, this Edit menu with it: the
    // simulated desktop does (its control socket's "menus" answer carries it
    // as "mainMenu", and the menu tests read it there). It is not dead.
    auto edit = std::make_shared<Menu>("Edit");
    edit->add(MenuItem::make("Undo", "undo:", "z"));
    edit->add(MenuItem::make("Redo", "redo:", "Z"));
    edit->add(MenuItem::separatorItem());
    edit->add(MenuItem::make("Cut", "cut:", "x"));
    edit->add(MenuItem::make("Copy", "copy:", "c"));
    edit->add(MenuItem::make("Paste", "paste:", "v"));
    edit->add(MenuItem::make("Select All", "selectAll:", "a"));
    main->add(submenuItem("Edit", edit));

    auto window = std::make_shared<Menu>("Window");
    window->add(MenuItem::make("Minimize", "performMiniaturize:", "m"));
    window->add(MenuItem::make("Close", "performClose:", "w"));
    main->add(submenuItem("Window", window));
    return main;
}

void AppDelegate::buildMenus() {
    auto& bar = env_.desktop.menuBar();
    statusItem = bar.addStatusItem(platform::StatusItem::squareLength);
    statusItem->image = MenuBarLogo::draw();
    statusItem->imageIsTemplate = true;
    // The sizes panels draw status items at, each drawn anew rather than scaled.
    for (int pixels : MenuBarLogo::panelSizes) statusItem->representations.push_back(MenuBarLogo::draw(pixels));
    statusItem->accessibilityDescription = MenuBarLogo::accessibilityDescription;
    statusItem->toolTip = "Kestrilo";
    statusItem->menu = buildStatusMenu();
    // A panel that sends its click to the item rather than opening the menu
    // opens the settings, as the menu's first item does.
    statusItem->activate = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->showSettings();
    };
    statusItem->presenceChanged = [weak = weak_from_this()](platform::StatusItem::Presence presence) {
        if (auto self = weak.lock()) self->statusItemPresenceChanged(presence);
    };
    setEnabledCheckMark();
    bar.setMainMenu(buildMainMenu());
    if (env_.systemTray) {
        env_.systemTray->onDockedChanged([weak = weak_from_this()](bool docked) {
            auto self = weak.lock();
            if (!self || !self->trayShown_) return;
            self->trayDocked_ = docked;
            Diag::log([&] {
                return std::string(docked ? "status item: an X11 system tray has come; the icon is docked there"
                                          : "status item: the X11 system tray has gone");
            });
            self->presentStatusItem();
        });
    }
    if (env_.statusItemUnseen) statusItemPresenceChanged(platform::StatusItem::Presence::notShown);
}

void AppDelegate::toggleEnabled() { setEnabled(!settings.enabled); }

void AppDelegate::quit() { env_.application.terminate(); }

void AppDelegate::statusItemPresenceChanged(platform::StatusItem::Presence presence) {
    panelPresence_ = presence;
    // A panel with the older system tray only (no status-item host) still
    // shows an icon: its click opens the settings window, which offers what
    // the item's menu would.
    if (env_.systemTray && statusItem) {
        const bool wanted = presence == platform::StatusItem::Presence::notShown;
        if (wanted && !trayShown_) {
            trayShown_ = true;
            std::vector<platform::Image> pictures;
            for (int pixels : MenuBarLogo::panelSizes) pictures.push_back(MenuBarLogo::icon(pixels));
            trayDocked_ = env_.systemTray->show({.pictures = std::move(pictures),
                                                 .title = statusItem->toolTip,
                                                 .clicked = statusItem->activate});
            if (trayDocked_)
                Diag::log([] {
                    return std::string("status item: no status-item host, so the icon is docked in the X11 system "
                                       "tray; its click opens the settings window");
                });
        } else if (!wanted && trayShown_) {
            trayShown_ = false;
            trayDocked_ = false;
            env_.systemTray->hide();
        }
    }
    presentStatusItem();
}

void AppDelegate::presentStatusItem() {
    const auto presence = panelPresence_ == platform::StatusItem::Presence::notShown && trayDocked_
                              ? platform::StatusItem::Presence::withoutMenu
                              : panelPresence_;
    if (presence == statusItemPresence_) return;
    statusItemPresence_ = presence;
    // The item is the program's one presence: without it the user must be
    // told where the program is, and the settings window takes its part.
    if (presence == platform::StatusItem::Presence::notShown) {
        fmt::print(stderr, "Kestrilo: no panel shows Kestrilo's status item in this session (no status-item host, "
                           "or no session bus). Open the settings with a second launch of Kestrilo or with "
                           "kestrilo://open; while no panel shows the item, its General panel offers Quit, and "
                           "its title bar switches gestures on and off.\n");
        std::fflush(stderr);
    }
    if (settingsWindow) settingsWindow->post(StatusMessage{windowApp->hostStatus()});
}

void AppDelegate::menuNeedsUpdate(platform::Menu&) { setEnabledCheckMark(); }

void AppDelegate::setEnabledCheckMark() {
    if (!enabledItem) return;
    const bool changed = enabledItem->checked != settings.enabled;
    enabledItem->checked = settings.enabled;
    // A desktop that shows a copy of the menu elsewhere gets the new mark.
    if (changed && statusItem) env_.desktop.menuBar().statusItemChanged(*statusItem);
}

}  // namespace kestrilo
