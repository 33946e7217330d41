#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Rect.h"
#include "platform/WindowInfo.h"

namespace kestrilo::platform {

// The window list and the displays. Every member is callable from any thread.
class WindowServer {
public:
    using DisplayID = std::uint32_t;

    // Options of windowList, combinable with |.
    static constexpr std::uint32_t optionOnScreenOnly = 1;
    static constexpr std::uint32_t optionExcludeDesktopElements = 16;
    static constexpr std::uint32_t nullWindow = 0;

    virtual ~WindowServer() = default;

    // Front to back; nothing when the system gives no list.
    virtual std::optional<std::vector<WindowInfo>> windowList(std::uint32_t options,
                                                              std::uint32_t relativeToWindow) const = 0;
    virtual std::vector<DisplayID> activeDisplays() const = 0;
    // An empty rectangle for an unknown display.
    virtual Rect displayBounds(DisplayID display) const = 0;
    // The part of the display that windows may use (without the desktop's
    // panels and docks); the whole display where the desktop keeps none.
    virtual Rect displayVisibleBounds(DisplayID display) const { return displayBounds(display); }

    // Another program's window, asked of the window manager as its own
    // title-bar buttons would, or as a pager brings a window forward (out of
    // the minimized state, raised and given the focus). A desktop whose
    // windows the program cannot act on keeps these answers: nothing found,
    // nothing done.
    enum class WindowRequest { minimize, toggleZoom, close, bringForward };

    // Whether windowTitled can ever find a window here.
    virtual bool actsOnWindows() const { return false; }
    // The managed top-level window whose title is exactly `title`.
    virtual std::optional<std::uint32_t> windowTitled(const std::string& /*title*/) const { return std::nullopt; }
    // Whether the window is zoomed (maximized both ways); nothing when unknown.
    virtual std::optional<bool> windowZoomed(std::uint32_t /*window*/) const { return std::nullopt; }
    // False when the request could not be sent (the window or the server is gone).
    virtual bool requestWindow(std::uint32_t /*window*/, WindowRequest /*request*/) { return false; }
    // Gives a window the class (WM_CLASS) by which task lists match it to
    // its application's entry; false when it could not.
    virtual bool setWindowClass(std::uint32_t /*window*/, const std::string& /*instance*/,
                                const std::string& /*className*/) {
        return false;
    }
    // Whether the window manager says it does what `request` asks (a window
    // button that asks what it does not would do nothing); asked anew each time.
    virtual bool supportsRequest(WindowRequest /*request*/) const { return actsOnWindows(); }
};

}  // namespace kestrilo::platform
