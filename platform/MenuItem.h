#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestrilo::platform {

class Menu;

// One entry of a menu. Main thread only, like the menu that holds it.
//
// A chosen item with a `target` calls it; one without goes by its `action`
// name ("terminate:", "copy:", ...) to the first responder: the key window's
// content first, then the application.
struct MenuItem {
    std::string title;
    std::string action;            // empty: the item does nothing when chosen
    std::function<void()> target;  // set: the action's explicit target
    // One character with the Command modifier; a capital letter adds Shift.
    // Empty: no key equivalent.
    std::string keyEquivalent;
    bool enabled = true;
    bool checked = false;  // the check mark ("state on")
    // A switch: a menu that draws a box for the check mark draws it off too.
    bool checkable = false;
    bool separator = false;
    std::shared_ptr<Menu> submenu;

    static std::shared_ptr<MenuItem> make(std::string title, std::string action, std::string keyEquivalent = {}) {
        auto item = std::make_shared<MenuItem>();
        item->title = std::move(title);
        item->action = std::move(action);
        item->keyEquivalent = std::move(keyEquivalent);
        return item;
    }
    static std::shared_ptr<MenuItem> separatorItem() {
        auto item = std::make_shared<MenuItem>();
        item->separator = true;
        item->enabled = false;
        return item;
    }
};

}  // namespace kestrilo::platform
