#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MenuItem.h"

namespace kestrilo::platform {

// A menu: a title and its items in order. Main thread only.
class Menu {
public:
    explicit Menu(std::string title = {}) : title(std::move(title)) {}

    std::string title;
    std::vector<std::shared_ptr<MenuItem>> items;
    // The menu's delegate, called just before the menu opens so that the
    // owner can bring its items up to date.
    std::function<void(Menu&)> menuNeedsUpdate;

    std::shared_ptr<MenuItem> add(std::shared_ptr<MenuItem> item) {
        items.push_back(item);
        return item;
    }
    // The first item with this title, or null.
    std::shared_ptr<MenuItem> item(const std::string& title) const {
        for (const auto& i : items)
            if (!i->separator && i->title == title) return i;
        return nullptr;
    }
};

}  // namespace kestrilo::platform
