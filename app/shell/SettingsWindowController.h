#pragma once
// The settings window: its web view, the bridge to the page, and the answer
// to every message the page sends. Exists exactly while the window is open
// (the delegate keeps it and forgets it in onClose); while `closed` nothing
// is posted. Main loop only.
//
// The window counts as open from its creation until the page's bridge
// connection has closed and no new one arrived within `gracePeriod` (a
// reload or a brief drop of the connection keeps it), or until the page asks
// to close it.
//
// Where the desktop acts on other programs' windows, each page that says
// "ready" is given a mark to put in its title, and the window titled
// "Kestrilo · " and the mark (an app window of the browser shows the page's
// title as it is; a tab adds the browser's name) is looked for until
// `windowSearch` has passed. Once found, the page's "minimize", "maximize"
// and "close" go to that window through the window manager, as does show()'s
// request to bring it forward, and the page is told to draw its window
// buttons ("controls"); otherwise it draws none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/BridgeWebView.h"
#include "app/shell/ScriptMessageHandler.h"
#include "app/shell/SettingsWindow.h"
#include "core/json/Codable.h"
#include "core/model/AppSettings.h"
#include "core/shell/HostStatus.h"
#include "core/shell/PageMessage.h"
#include "core/shell/WindowMessage.h"
#include "platform/OpenPanel.h"
#include "platform/WindowServer.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

class ActionRunner;
class MouseService;
namespace platform {
class Workspace;
}

class SettingsWindowController final : public ScriptMessageHandler,
                                       public std::enable_shared_from_this<SettingsWindowController> {
public:
    // What the window needs of the application: the live settings and the
    // settings road, the host status, and the services. The account,
    // statistics and update members answer "absent" until the application
    // has those services; then the page gets nothing from them, as when a
    // service does not exist.
    class App {
    public:
        virtual ~App() = default;
        [[nodiscard]] virtual const AppSettings& settings() const = 0;
        virtual void applySettings(AppSettings settings) = 0;
        virtual void setDevice(const std::string& name, DeviceSettings device) = 0;
        [[nodiscard]] virtual HostStatus hostStatus() = 0;
        [[nodiscard]] virtual MouseService* mouseService() = 0;
        [[nodiscard]] virtual ActionRunner* actionRunner() = 0;
        [[nodiscard]] virtual platform::Workspace* workspace() = 0;
        // The desktop's windows, where the window showing the page is looked for.
        [[nodiscard]] virtual platform::WindowServer* windowServer() { return nullptr; }
        // Clamps, writes and answers the system scroll speed.
        virtual void writeScrollSpeed(double value) = 0;
        virtual void openAddress(const std::string& address) = 0;

        // Shows the desktop's open panel; `chosen` runs later on the main
        // loop with the item the user chose, or nothing when cancelled or
        // when this desktop has no panel to choose with.
        using Chosen = platform::OpenPanel::Completion;
        virtual void chooseFile(platform::OpenPanelRequest /*request*/, Chosen chosen) { chosen(std::nullopt); }

        // The account service.
        virtual void handleAccount(std::string_view /*type*/, const json::Object& /*body*/) {}
        [[nodiscard]] virtual std::optional<json::Value> accountState() { return std::nullopt; }
        virtual void schedulePush() {}
        virtual void statsOpened() {}
        [[nodiscard]] virtual std::optional<json::Value> computers(const json::Value& /*local*/, std::int64_t /*now*/) {
            return std::nullopt;
        }
        // The statistics store: this computer's statistics and the time.
        [[nodiscard]] virtual std::optional<json::Value> statsSnapshot() { return std::nullopt; }
        [[nodiscard]] virtual std::int64_t nowMilliseconds() = 0;
        // The update service.
        [[nodiscard]] virtual std::optional<json::Value> updateState() { return std::nullopt; }
        virtual void updateNow() {}
        // Quits the program through its shutdown (the page's own Quit, for a
        // session where no panel shows the status menu).
        virtual void quit() {}
        // Why no window was found that shows the page alone, for the log.
        [[nodiscard]] virtual std::string whyNoPageWindow() { return "a tab, or another desktop"; }
    };

    struct Options {
        std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::main();
        std::filesystem::path root = SchemeHandler::root();
        // Shows an address of the page to the user (a browser window, or printed).
        std::function<void(const std::string& address)> present;
        platform::Duration gracePeriod = std::chrono::seconds(10);
        platform::Duration windowSearch = std::chrono::seconds(5);
    };

    // The title of the page's window while it carries `mark`.
    [[nodiscard]] static std::string markedTitle(std::string_view mark);

    // The page's message types that belong to the account service.
    static constexpr std::string_view accountActions[] = {
        "signIn", "signInGoogle", "linkGoogle", "signOut", "syncNow",
        "emailStart", "emailVerify", "unlinkGoogle", "rename", "deleteAccount"};
    static constexpr std::string_view accessibilityAddress =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    // Builds the web view, the window and the bridge and starts serving the
    // page; the window is shown by show().
    static std::shared_ptr<SettingsWindowController> create(App& app, Options options);
    ~SettingsWindowController() override;

    SettingsWindow window;
    std::function<void()> onClose;
    // Told whenever the page's bridge connects (true) or goes (false).
    std::function<void(bool connected)> onPage;
    App& app;
    std::shared_ptr<BridgeWebView> webView;
    bool closed = false;
    std::optional<bool> lastZoomed;

    // Brings the window forward: a connected page's window, once found, is
    // asked of the window manager to leave the minimized state, come to the
    // front and take the focus. A page that is not connected is shown
    // through a fresh one-time address, unless one was given to the browser
    // within the address's lifetime and no page has connected since.
    void show();

    template <json::Record Message>
    void post(const Message& message) {
        post(message.toJSON());
    }
    void post(const json::Value& message);
    void postState();
    void postStats();

    void didReceive(const ScriptMessage& message) override;
    void handle(std::string_view type, const PageMessage& message);

    void pickProgram();
    void pickGame();
    void beginDrag();
    void windowWillClose();
    void windowDidResize();

private:
    SettingsWindowController(App& app, Options options);
    void scanGames();
    void postDevices();
    void bridgeConnected();
    void bridgeClosed();
    [[nodiscard]] WindowMessage windowMessage() const;
    [[nodiscard]] bool zoomed() const;
    void lookForPageWindow();
    void searchPageWindow();
    void requestPageWindow(platform::WindowServer::WindowRequest request);

    Options options_;
    std::shared_ptr<platform::Timer> graceTimer_;
    // The window showing the page, once found; the mark looked for meanwhile.
    std::optional<std::uint32_t> pageWindow_;
    std::optional<std::string> mark_;
    platform::Instant searchEnd_{};
    std::shared_ptr<platform::Timer> searchTimer_;
    std::shared_ptr<platform::Timer> zoomCheck_;
    std::optional<platform::Instant> lastPresented_;
    bool pageSincePresented_ = false;
};

}  // namespace kestrilo
