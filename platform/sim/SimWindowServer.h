#pragma once

#include <mutex>
#include <vector>

#include "platform/WindowServer.h"

namespace kestrilo::platform {

// The window list and displays of the simulated desktop. Starts with one
// display (id 1, 1512 x 982 points at the origin) and no windows.
class SimWindowServer final : public WindowServer {
public:
    struct Display {
        DisplayID id = 0;
        Rect bounds;
        bool operator==(const Display&) const = default;
    };

    SimWindowServer();

    std::optional<std::vector<WindowInfo>> windowList(std::uint32_t options,
                                                      std::uint32_t relativeToWindow) const override;
    std::vector<DisplayID> activeDisplays() const override;
    Rect displayBounds(DisplayID display) const override;

    // The world: windows front to back.
    void setWindows(std::vector<WindowInfo> windows);
    std::vector<WindowInfo> windows() const;
    void setDisplays(std::vector<Display> displays);
    std::vector<Display> displays() const;
    // The union of the displays (the cursor's range).
    Rect desktopBounds() const;
    // While set, windowList gives nothing.
    void setWindowListFails(bool fails);
    // How often the window list was read.
    int windowListReads() const;

private:
    mutable std::mutex mutex_;
    std::vector<WindowInfo> windows_;
    std::vector<Display> displays_;
    bool listFails_ = false;
    mutable int reads_ = 0;
};

}  // namespace kestrilo::platform
