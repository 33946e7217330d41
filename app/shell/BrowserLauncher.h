#pragma once
// Shows an address of the settings page to the user: as an app window of a
// Chromium-family browser when one is installed ("--app=", a window without
// tabs or address bar), else in the default browser through xdg-open. Without
// a graphical session the address is printed on standard output (the
// program's own terminal, never a log), so a browser anywhere on this
// machine can open it. Programs are started with an argument vector, never
// through a shell.
//
// A browser is never given the address itself: every user of the machine can
// read a program's command line, and the one-time address is as good as the
// page's secret to whoever uses it first. It gets the path of a small page
// that sends it on to the address instead, written for our user alone (0600,
// in a folder of mode 0700 under the data folder: browsers packaged as snaps
// or flatpaks cannot read /tmp or the runtime folder). A page is removed once
// the page has connected (pageConnected) or its address has expired, and
// with the launcher; pages a killed run left behind are removed by the next
// first open. When no such page can be written, the address is printed; so
// it is when the browser started for it ends in failure before the page has
// connected (a Chromium without a usable sandbox), which is logged.
//
// The same page leads a browser to any other address that must stay off
// command lines (the Google sign-in's start address, with its challenge and
// link ticket), for the desktop to open as a file (leadTo); such a page is
// the caller's to remove once it has served (or after the lifetime).
//
// Main loop only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

class BrowserLauncher {
public:
    enum class Way { appWindow, defaultBrowser, printed };

    struct Options {
        // The owner-only folder of the pages; made when first needed.
        std::filesystem::path folder;
        std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::main();
        // How long an address given to a browser can be used.
        platform::Duration lifetime = std::chrono::seconds(30);
        // Where Chromium-family browsers are looked for ($PATH).
        std::string searchPath = environmentPath();
        std::string xdgOpen = "xdg-open";
        // A graphical session is there to open a browser in.
        bool desktop = desktopPresent();
        // The program looks for the page's window on X11 (the X11 desktop).
        bool findsWindowOnX11 = false;
        // WAYLAND_DISPLAY names a Wayland session: there a Chromium-family
        // browser opens a native Wayland window, which X11 cannot see, unless
        // it is told to use X11.
        bool wayland = waylandPresent();
    };

    explicit BrowserLauncher(Options options);
    ~BrowserLauncher();
    BrowserLauncher(const BrowserLauncher&) = delete;
    BrowserLauncher& operator=(const BrowserLauncher&) = delete;

    // The first Chromium-family browser found in `searchPath`.
    [[nodiscard]] static std::optional<std::filesystem::path> chromiumFamily(std::string_view searchPath);

    // The arguments of a Chromium-family browser's app window on `page`:
    // told to use X11 where the program looks for the window there in a
    // Wayland session, so that the window is one it can find.
    [[nodiscard]] static std::vector<std::string> appWindowArguments(const std::filesystem::path& page,
                                                                     bool findsWindowOnX11, bool wayland);

    // Opens (or prints) `address`; answers how.
    Way open(const std::string& address);

    // Why the window of the page last shown is not found, for the log: what
    // showed it, and where that window can be that X11 does not see.
    [[nodiscard]] std::string whyNoWindow() const;

    // The page has connected: the pages that led there are removed.
    void pageConnected();

    // Writes a page that leads to `address` and answers its path; nothing
    // when none can be written.
    [[nodiscard]] std::optional<std::filesystem::path> leadTo(const std::string& address);
    // Removes a page written here (if it is still there).
    void remove(const std::filesystem::path& page);

    // The last address shown, whichever way.
    [[nodiscard]] const std::optional<std::string>& lastAddress() const { return lastAddress_; }

    static std::string environmentPath();
    static bool desktopPresent();
    static bool waylandPresent();

private:
    enum class Lead { settingsPage, elsewhere };
    struct Written {
        std::filesystem::path path;
        std::shared_ptr<platform::Timer> expiry;
        Lead lead = Lead::settingsPage;
    };
    std::optional<std::filesystem::path> writePage(const std::string& address, Lead lead);
    static void print(const std::string& address);
    void browserEnded(const std::filesystem::path& browser, const std::string& address, unsigned opening, int status);

    Options options_;
    std::optional<std::string> lastAddress_;
    std::optional<Way> lastWay_;
    std::vector<Written> written_;
    bool leftoversRemoved_ = false;
    unsigned pages_ = 0;
    // Openings so far, and the last one whose page connected.
    unsigned openings_ = 0;
    unsigned connectedOpening_ = 0;
    // What a browser's end, reported on the loop later, holds weakly.
    std::shared_ptr<BrowserLauncher*> self_ = std::make_shared<BrowserLauncher*>(this);
};

}  // namespace kestrilo
