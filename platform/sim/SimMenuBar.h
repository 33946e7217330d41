#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/MenuBar.h"

namespace kestrilo::platform {

// The simulated desktop's menu bar: the status items the program holds, its
// main menu, its activation policy and how often it was made active. A user
// (or a test) opens a status item's menu and chooses items; choosing runs an
// item's target, or sends its action along the responder chain.
//
// The menus themselves belong to the main thread; so do open() and choose().
// The counters may be read from any thread.
class SimMenuBar final : public MenuBar {
public:
    std::shared_ptr<StatusItem> addStatusItem(double length) override;
    // Listed after the items added before it, and opened and chosen as they are.
    void adoptStatusItem(const std::shared_ptr<StatusItem>& item) override;
    void setMainMenu(std::shared_ptr<Menu> menu) override;
    std::shared_ptr<Menu> mainMenu() const override;
    void setActivationPolicy(ActivationPolicy policy) override;
    ActivationPolicy activationPolicy() const override;
    void activate(OverOtherApps overOthers) override;
    void hide() override;
    void orderFrontStandardAboutPanel() override;
    void setApplicationResponder(Responder responder) override;
    void setKeyWindowResponder(Responder responder) override;

    // The status items still held, in the order they were added or adopted.
    std::vector<std::shared_ptr<StatusItem>> statusItems() const;

    // Opens the menu of the status item at `index`: its delegate brings it up
    // to date. Fails when there is no such item or it has no menu.
    std::expected<std::shared_ptr<Menu>, Error> openStatusMenu(std::size_t index = 0);

    // Chooses the item with `title` in `menu` (the menu must be open, as
    // after openStatusMenu, or be the main menu: then a path of titles, top
    // level first). Fails for a missing, separator or disabled item; answers
    // the action's route otherwise: "target", "key window", "application" or
    // "unhandled".
    std::expected<std::string, Error> choose(const std::shared_ptr<Menu>& menu, const std::string& title);
    std::expected<std::string, Error> chooseInMainMenu(const std::vector<std::string>& path);
    // A key equivalent typed while the application is active: the main
    // menu's item with it, as chosen. "Z" stands for Shift-Command-Z.
    std::expected<std::string, Error> typeKeyEquivalent(const std::string& key);

    // The user opens the application again (clicks its icon): the handler
    // the program installed runs; false when none is installed.
    void setReopenHandler(std::function<void()> handler);
    bool reopen();

    struct Activation {
        bool ignoringOtherApps = false;
    };
    std::vector<Activation> activations() const;
    // Hidden since the last activation.
    bool hidden() const;
    int aboutPanelCount() const;

private:
    std::expected<std::string, Error> perform(const std::shared_ptr<MenuItem>& item);

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<StatusItem>> statusItems_;
    std::shared_ptr<Menu> mainMenu_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::vector<Activation> activations_;
    bool hidden_ = false;
    int aboutPanels_ = 0;
    Responder application_;
    Responder keyWindow_;
    std::function<void()> reopen_;
};

}  // namespace kestrilo::platform
