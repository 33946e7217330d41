#include "app/shell/BrowserLauncher.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/text/Text.h"
#include "platform/posix/Process.h"
#include "platform/posix/XdgOpen.h"

namespace kestrilo {

std::optional<std::filesystem::path> BrowserLauncher::chromiumFamily() {
    static constexpr std::string_view names[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                                 "brave-browser", "microsoft-edge"};
    const char* path = std::getenv("PATH");
    if (!path || !*path) return std::nullopt;
    for (std::string_view name : names) {
        for (std::string_view folder : text::split(path, ":")) {
            if (folder.empty()) continue;
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

BrowserLauncher::Way BrowserLauncher::open(const std::string& address) {
    lastAddress_ = address;
    if (platform::XdgOpen::desktopPresent()) {
        if (auto browser = chromiumFamily()) {
            if (platform::Process::launch(browser->string(), {"--app=" + address}, "")) return Way::appWindow;
        }
        if (platform::XdgOpen().open(address)) return Way::defaultBrowser;
    }
    std::printf("Kestrilo settings: %s\n", address.c_str());
    std::fflush(stdout);
    return Way::printed;
}

}  // namespace kestrilo
