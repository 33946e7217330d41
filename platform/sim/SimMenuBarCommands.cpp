/*
 * Offers a simulated menu bar as control commands that answer in JSON. The helpers render menus
 * and status items and read arguments; registerAll() wires them to the bar in one handler per
 * command. What the bar reports as a failure is answered as an error, and a choice is answered
 * with its route. The handlers keep a plain pointer to the bar, so it must outlive every call to
 * them.
 */
#include "platform/sim/SimMenuBarCommands.h"

#include "platform/ControlCommands.h"
#include "platform/sim/SimMenuBar.h"

namespace kestrilo::platform {

namespace {

using Json = nlohmann::json;
using Answer = ControlCommands::Answer;
using C = ControlCommands;

// Limits two things: how deep menuJson() nests, and how many titles a "path" may have in
// chooseMenuItem.
constexpr int maxMenuDepth = 8;

Json menuJson(const Menu& menu, int depth = 0) {
    Json items = Json::array();
    for (const auto& item : menu.items) {
        // A separator is written with this one key and no title, so a reader of the JSON has to
        // test for it before using the other keys.
        if (item->separator) {
            items.push_back(Json{{"separator", true}});
            continue;
        }
        Json j{{"title", item->title},
               {"enabled", item->enabled},
               {"checked", item->checked},
               {"key", item->keyEquivalent},
               {"action", item->action}};
        // The menu passed in has depth 0 and the last submenu rendered has depth 8, so nine levels
        // appear at most. A deeper submenu is left out without a mark; the limit also ends the
        // recursion for a menu that contains itself.
        if (item->submenu && depth < maxMenuDepth) j["submenu"] = menuJson(*item->submenu, depth + 1);
        items.push_back(std::move(j));
    }
    return Json{{"title", menu.title}, {"items", std::move(items)}};
}

const char* policyName(ActivationPolicy policy) {
    switch (policy) {
        case ActivationPolicy::regular: return "regular";
        case ActivationPolicy::accessory: return "accessory";
        case ActivationPolicy::prohibited: return "prohibited";
    }
    // Reached only for a value that matches none of the cases; without it control could run off
    // the end of a function that must return a pointer.
    return "regular";
}

Json statusItemJson(const StatusItem& item) {
    std::size_t drawn = 0;
    // Looks at the fourth byte of each four-byte pixel, at offsets 3, 7, 11 and so on. The eight
    // bytes 0,0,0,255,9,9,9,0 count as one drawn pixel. An empty buffer gives 0, and an incomplete
    // pixel at the end is not read.
    for (std::size_t i = 3; i < item.image.rgba.size(); i += 4)
        if (item.image.rgba[i] != 0) ++drawn;
    return Json{{"toolTip", item.toolTip},
                {"accessibilityDescription", item.accessibilityDescription},
                {"template", item.imageIsTemplate},
                {"image", Json{{"width", item.image.width}, {"height", item.image.height}, {"drawnPixels", drawn}}},
                {"menu", item.menu ? menuJson(*item.menu) : Json(nullptr)}};
}

std::expected<std::size_t, Error> readIndex(const Json& request) {
    // Leaving out "item" means the first status item.
    if (!C::has(request, "item")) return 0;
    auto index = KESTRILO_TRY(C::integer(request, "item"));
    // Must come before the cast, which would turn -1 into the largest std::size_t.
    if (index < 0) return fail("\"item\" must not be negative");
    return static_cast<std::size_t>(index);
}

// "unhandled" is a route like the others, so a choice nobody took is answered as {"route":
// "unhandled"} and not as an error.
Answer chosen(std::expected<std::string, Error> route) {
    if (!route) return std::unexpected(route.error());
    return Json{{"route", *route}};
}

}  // namespace

std::vector<Subscription> SimMenuBarCommands::registerAll(SimMenuBar& menuBar, ControlCommands& commands) {
    SimMenuBar* bar = &menuBar;
    std::vector<Subscription> subs;
    subs.push_back(commands.addSync("menus", "the status items and their menus, the main menu, the activation policy",
                                    [bar](const Json&) -> Answer {
                                        Json items = Json::array();
                                        // Menus are rendered as they stand: unlike openStatusMenu,
                                        // this runs no menuNeedsUpdate, so a menu filled on
                                        // opening may show older items here.
                                        for (const auto& item : bar->statusItems()) items.push_back(statusItemJson(*item));
                                        auto main = bar->mainMenu();
                                        return Json{{"statusItems", std::move(items)},
                                                    {"mainMenu", main ? menuJson(*main) : Json(nullptr)},
                                                    {"activationPolicy", policyName(bar->activationPolicy())},
                                                    {"activations", bar->activations().size()},
                                                    {"hidden", bar->hidden()},
                                                    {"aboutPanels", bar->aboutPanelCount()}};
                                    }));
    subs.push_back(commands.addSync("openStatusMenu", "opens the menu of status item \"item\" (0) and answers it",
                                    [bar](const Json& request) -> Answer {
                                        auto index = KESTRILO_TRY(readIndex(request));
                                        auto menu = KESTRILO_TRY(bar->openStatusMenu(index));
                                        return Json{{"menu", menuJson(*menu)}};
                                    }));
    subs.push_back(commands.addSync(
        "chooseMenuItem",
        "chooses \"title\" in the menu of status item \"item\" (opened first), or the main menu's \"path\" of titles",
        [bar](const Json& request) -> Answer {
            // "path" wins when both forms are given; "title" and "item" are then not read.
            if (C::has(request, "path")) {
                const auto& path = request.at("path");
                // The array test is needed besides the size test, since a JSON string or number
                // has size() 1. Eight titles are accepted and nine refused, with the same message
                // as for a wrong type.
                if (!path.is_array() || path.empty() || path.size() > maxMenuDepth)
                    return fail("\"path\" must be a list of titles");
                std::vector<std::string> titles;
                for (const auto& t : path) {
                    if (!t.is_string()) return fail("\"path\" must be a list of titles");
                    titles.push_back(t.get<std::string>());
                }
                return chosen(bar->chooseInMainMenu(titles));
            }
            auto title = KESTRILO_TRY(C::string(request, "title"));
            auto index = KESTRILO_TRY(readIndex(request));
            // Opening comes between reading the arguments and choosing: a bad argument fails
            // before the menu's update callback runs, and the title is looked up in the updated
            // menu.
            auto menu = KESTRILO_TRY(bar->openStatusMenu(index));
            return chosen(bar->choose(menu, title));
        }));
    subs.push_back(commands.addSync("typeKey", "types Command with \"key\" (\"Z\" adds Shift) while the application is active",
                                    [bar](const Json& request) -> Answer {
                                        auto key = KESTRILO_TRY(C::string(request, "key"));
                                        return chosen(bar->typeKeyEquivalent(key));
                                    }));
    subs.push_back(commands.addSync("reopen", "the user opens the application again while it runs",
                                    [bar](const Json&) -> Answer {
                                        // The handler runs inside this command and has returned
                                        // before the empty object is answered.
                                        if (!bar->reopen()) return fail("nothing handles a reopen");
                                        return Json::object();
                                    }));
    return subs;
}

}  // namespace kestrilo::platform
