#include "app/input/ForegroundGuard.h"

#include <filesystem>
#include <limits>
#include <vector>

#include "core/gesture/PauseRules.h"

namespace kestrilo {

ForegroundGuard::ForegroundGuard(platform::Workspace& workspace, platform::WindowServer& windows,
                                 std::shared_ptr<platform::RunLoop> mainLoop)
    : workspace_(workspace), windows_(windows), mainLoop_(std::move(mainLoop)) {}

ForegroundGuard::~ForegroundGuard() { stop(); }

void ForegroundGuard::start() {
    // Both run on the main loop and end with stop() there, so neither can
    // call into a guard that is gone.
    observer_ = workspace_.observe(platform::Workspace::Event::didActivateApplication, mainLoop_,
                                   [this](const platform::Workspace::Notification&) { refresh(); });
    if (timer_) timer_->invalidate();
    timer_ = mainLoop_->addRepeatingTimer(mainLoop_->clock().now() + interval, interval, [this] { refresh(); });
    refresh();
}

void ForegroundGuard::stop() {
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    observer_.cancel();
}

void ForegroundGuard::refresh() {
    Front front;
    if (auto app = workspace_.frontmostApplication()) {
        if (app->executablePath) {
            std::string last = std::filesystem::path(*app->executablePath).filename().string();
            if (!last.empty()) front.executable = std::move(last);
        }
        front.name = app->localizedName;
        front.fullscreen = checkFullscreen_ && app->bundleIdentifier != finderBundleIdentifier &&
                           isFullscreen(windows_, app->pid, workspace_.frontmostWindow());
    }
    sample_->write(std::move(front));
}

bool ForegroundGuard::isFrontFullscreen(platform::Workspace& workspace, platform::WindowServer& windows) {
    auto app = workspace.frontmostApplication();
    if (!app || app->bundleIdentifier == finderBundleIdentifier) return false;
    return isFullscreen(windows, app->pid, workspace.frontmostWindow());
}

bool ForegroundGuard::isFullscreen(platform::WindowServer& windows, std::int32_t pid,
                                   std::optional<std::uint32_t> frontWindow) {
    auto list = windows.windowList(platform::WindowServer::optionOnScreenOnly |
                                       platform::WindowServer::optionExcludeDesktopElements,
                                   platform::WindowServer::nullWindow);
    if (!list) return false;
    std::vector<PauseRules::Window> onScreen;
    for (const auto& entry : *list) {
        if (!entry.layer || !entry.bounds) continue;
        // The window the application is in front through is its own, whatever
        // the list knows of its owner (a client of another machine, one that
        // names no process); other windows count by their owner, and none
        // while the front process is unknown.
        std::optional<std::int64_t> owner = entry.ownerPID;
        if (frontWindow && entry.number == *frontWindow) {
            owner = pid;
        } else if (pid <= 0) {
            continue;
        }
        if (!owner || *owner < std::numeric_limits<std::int32_t>::min() ||
            *owner > std::numeric_limits<std::int32_t>::max())
            continue;
        onScreen.push_back({static_cast<std::int32_t>(*owner), *entry.layer, *entry.bounds});
    }
    std::vector<platform::Rect> displays;
    for (auto id : windows.activeDisplays()) displays.push_back(windows.displayBounds(id));
    return PauseRules::isFullscreen(pid, onScreen, displays);
}

}  // namespace kestrilo
