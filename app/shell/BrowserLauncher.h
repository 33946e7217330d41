#pragma once
// Shows an address of the settings page to the user: as an app window of a
// Chromium-family browser when one is installed ("--app=", a window without
// tabs or address bar), else in the default browser through xdg-open. Without
// a graphical session the address is printed on standard output, so a browser
// anywhere on this machine can open it. Programs are started with an argument
// vector, never through a shell.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo {

class BrowserLauncher {
public:
    enum class Way { appWindow, defaultBrowser, printed };

    // The first Chromium-family browser found in PATH.
    [[nodiscard]] static std::optional<std::filesystem::path> chromiumFamily();

    // Opens (or prints) `address`; answers how.
    Way open(const std::string& address);

    // The last address shown, whichever way.
    [[nodiscard]] const std::optional<std::string>& lastAddress() const { return lastAddress_; }

private:
    std::optional<std::string> lastAddress_;
};

}  // namespace kestrilo
