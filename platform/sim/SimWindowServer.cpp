/*
 * Answers window and display queries from lists the caller has set, in place of a real desktop.
 * setWindows() and setDisplays() swap in a whole new list, and the queries read whichever list is
 * in place at that moment. Each method takes the one mutex and returns copies, so a result does
 * not change with later calls.
 */
#include "platform/sim/SimWindowServer.h"

#include <algorithm>

namespace kestrilo::platform {

SimWindowServer::SimWindowServer() : displays_{Display{1, Rect{0, 0, 1512, 982}}} {}

// A relativeToWindow that is not in the list never starts the collecting, so the result is an
// empty list; nullopt is kept for a read set to fail.
std::optional<std::vector<WindowInfo>> SimWindowServer::windowList(std::uint32_t options,
                                                                   std::uint32_t relativeToWindow) const {
    std::lock_guard lock(mutex_);
    // Counted ahead of the failure check, so failed reads count as well.
    ++reads_;
    if (listFails_) return std::nullopt;
    std::vector<WindowInfo> list;
    bool started = relativeToWindow == nullWindow;
    for (const auto& w : windows_) {
        // Relative to a window: the windows behind it.
        if (!started) {
            // The named window itself is left out. This test comes before the filters, so a window
            // that is off screen can still be the starting point.
            started = w.number == relativeToWindow;
            continue;
        }
        if ((options & optionOnScreenOnly) && !w.onScreen) continue;
        if ((options & optionExcludeDesktopElements) && w.desktopElement) continue;
        list.push_back(w);
    }
    return list;
}

std::vector<WindowServer::DisplayID> SimWindowServer::activeDisplays() const {
    std::lock_guard lock(mutex_);
    std::vector<DisplayID> ids;
    for (const auto& d : displays_) ids.push_back(d.id);
    return ids;
}

Rect SimWindowServer::displayBounds(DisplayID display) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_) {
        if (d.id == display) return d.bounds;
    }
    return Rect{};
}

void SimWindowServer::setWindows(std::vector<WindowInfo> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

std::vector<WindowInfo> SimWindowServer::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

void SimWindowServer::setDisplays(std::vector<Display> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

std::vector<SimWindowServer::Display> SimWindowServer::displays() const {
    std::lock_guard lock(mutex_);
    return displays_;
}

Rect SimWindowServer::desktopBounds() const {
    std::lock_guard lock(mutex_);
    if (displays_.empty()) return Rect{};
    // Starting from the first display instead of 0 keeps the origin out of the union when no
    // display covers it. With 1512 x 982 at (0, 0) and 1920 x 1080 at (-1920, 0) the result is x
    // -1920, y 0, width 3432, height 1080.
    Rect first = displays_.front().bounds.standardized();
    double minX = first.x, minY = first.y, maxX = first.x + first.width, maxY = first.y + first.height;
    for (const auto& d : displays_) {
        Rect r = d.bounds.standardized();
        minX = std::min(minX, r.x);
        minY = std::min(minY, r.y);
        maxX = std::max(maxX, r.x + r.width);
        maxY = std::max(maxY, r.y + r.height);
    }
    return Rect{minX, minY, maxX - minX, maxY - minY};
}

void SimWindowServer::setWindowListFails(bool fails) {
    std::lock_guard lock(mutex_);
    listFails_ = fails;
}

int SimWindowServer::windowListReads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace kestrilo::platform
