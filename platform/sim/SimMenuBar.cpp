/*
 * Keeps the state of a simulated menu bar behind one mutex and plays the user's part in it.
 * Setters and getters hold the lock just long enough to replace or copy a value. Opening, choosing
 * and typing take such copies first and then walk the menus unlocked, so the callbacks they run
 * may call back into the object. A choice by title, path or key ends in perform(), which answers
 * the route taken or an error.
 */
#include "platform/sim/SimMenuBar.h"

namespace kestrilo::platform {

std::shared_ptr<StatusItem> SimMenuBar::addStatusItem(double length) {
    auto item = std::make_shared<StatusItem>();
    item->length = length;
    adoptStatusItem(item);
    // statusItems_ keeps just a weak reference, so the item stays listed only as long as the
    // caller, or someone it shares with, holds this pointer.
    return item;
}

void SimMenuBar::adoptStatusItem(const std::shared_ptr<StatusItem>& item) {
    std::lock_guard lock(mutex_);
    // Purging at each adoption keeps the list from growing with released items. Duplicates are not
    // looked for: an item adopted twice is listed twice.
    std::erase_if(statusItems_, [](const auto& weak) { return weak.expired(); });
    statusItems_.push_back(item);
}

void SimMenuBar::setMainMenu(std::shared_ptr<Menu> menu) {
    std::lock_guard lock(mutex_);
    mainMenu_ = std::move(menu);
}

std::shared_ptr<Menu> SimMenuBar::mainMenu() const {
    std::lock_guard lock(mutex_);
    return mainMenu_;
}

void SimMenuBar::setActivationPolicy(ActivationPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

ActivationPolicy SimMenuBar::activationPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

void SimMenuBar::activate(OverOtherApps overOthers) {
    std::lock_guard lock(mutex_);
    activations_.push_back({overOthers == OverOtherApps::yes});
    hidden_ = false;
}

void SimMenuBar::setReopenHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    reopen_ = std::move(handler);
}

bool SimMenuBar::reopen() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and run after it is released: std::mutex is not recursive, so a
        // handler that calls activate() would otherwise block on itself.
        handler = reopen_;
    }
    if (!handler) return false;
    handler();
    return true;
}

void SimMenuBar::hide() {
    std::lock_guard lock(mutex_);
    hidden_ = true;
}

bool SimMenuBar::hidden() const {
    std::lock_guard lock(mutex_);
    return hidden_;
}

void SimMenuBar::orderFrontStandardAboutPanel() {
    std::lock_guard lock(mutex_);
    ++aboutPanels_;
}

int SimMenuBar::aboutPanelCount() const {
    std::lock_guard lock(mutex_);
    return aboutPanels_;
}

std::vector<SimMenuBar::Activation> SimMenuBar::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

void SimMenuBar::setApplicationResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    application_ = std::move(responder);
}

void SimMenuBar::setKeyWindowResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    keyWindow_ = std::move(responder);
}

std::vector<std::shared_ptr<StatusItem>> SimMenuBar::statusItems() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<StatusItem>> held;
    // Released items are skipped, so an index counts live items and shifts down when an earlier
    // one is let go.
    for (const auto& weak : statusItems_)
        if (auto item = weak.lock()) held.push_back(std::move(item));
    return held;
}

std::expected<std::shared_ptr<Menu>, Error> SimMenuBar::openStatusMenu(std::size_t index) {
    auto items = statusItems();
    if (index >= items.size()) return fail(std::string("no status item ") + std::to_string(index));
    auto menu = items[index]->menu;
    if (!menu) return fail("the status item has no menu");
    // Runs before the menu is returned, so choose() sees the titles it adds or disables. The local
    // pointer keeps the menu alive even if the callback gives the item another one.
    if (menu->menuNeedsUpdate) menu->menuNeedsUpdate(*menu);
    return menu;
}

std::expected<std::string, Error> SimMenuBar::choose(const std::shared_ptr<Menu>& menu, const std::string& title) {
    if (!menu) return fail("no menu");
    auto item = menu->item(title);
    if (!item) return fail("no item \"" + title + "\"");
    return perform(item);
}

std::expected<std::string, Error> SimMenuBar::chooseInMainMenu(const std::vector<std::string>& path) {
    auto menu = mainMenu();
    if (!menu) return fail("no main menu");
    if (path.empty()) return fail("an empty path");
    // Stops one short of the end: {"File", "Open"} descends into "File" and leaves "Open" to
    // choose(). A single title skips the loop and is looked up in the top level.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto item = menu->item(path[i]);
        if (!item || !item->submenu) return fail("no submenu \"" + path[i] + "\"");
        menu = item->submenu;
    }
    return choose(menu, path.back());
}

std::expected<std::string, Error> SimMenuBar::typeKeyEquivalent(const std::string& key) {
    if (activationPolicy() != ActivationPolicy::regular)
        return fail("the main menu is not shown");
    auto top = mainMenu();
    if (!top) return fail("no main menu");
    for (const auto& entry : top->items) {
        if (!entry->submenu) continue;
        // Looks one level down only. The comparison is exact, so "z" and "Z" differ, and the first
        // match decides: if it is disabled, that error is returned and no later item is tried.
        for (const auto& item : entry->submenu->items)
            if (!item->separator && item->keyEquivalent == key) return perform(item);
    }
    return fail("no item with Command-" + key);
}

std::expected<std::string, Error> SimMenuBar::perform(const std::shared_ptr<MenuItem>& item) {
    if (item->separator) return fail("a separator cannot be chosen");
    if (!item->enabled) return fail("\"" + item->title + "\" is disabled");
    // A target takes precedence: the item's action is then not sent to a responder.
    if (item->target) {
        item->target();
        return std::string("target");
    }
    if (item->action.empty()) return std::string("unhandled");
    Responder keyWindow, application;
    {
        std::lock_guard lock(mutex_);
        keyWindow = keyWindow_;
        application = application_;
    }
    // The key window is asked first, and the application only if it returns false. When neither
    // takes the action, the result is still a value, not an error.
    if (keyWindow && keyWindow(item->action)) return std::string("key window");
    if (application && application(item->action)) return std::string("application");
    return std::string("unhandled");
}

}  // namespace kestrilo::platform
