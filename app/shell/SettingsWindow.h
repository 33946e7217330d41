#pragma once
// The settings window as the host sees it. The browser owns the real frame
// (title bar, size, position); the host keeps the state the page is told
// about and acts on the page's own title-bar buttons: zoomed, miniaturized,
// and closing. A close runs the delegate's windowWillClose exactly once.
// Main loop only.

#include <functional>

namespace kestrilo {

class SettingsWindow {
public:
    struct Delegate {
        std::function<void()> windowWillClose;
        std::function<void()> windowDidResize;
    };

    void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }

    [[nodiscard]] bool isZoomed() const { return zoomed_; }
    [[nodiscard]] bool isMiniaturized() const { return miniaturized_; }
    [[nodiscard]] bool isClosed() const { return closed_; }

    void zoom() {
        zoomed_ = !zoomed_;
        if (delegate_.windowDidResize) delegate_.windowDidResize();
    }
    void miniaturize() { miniaturized_ = true; }
    void deminiaturize() { miniaturized_ = false; }
    void performClose() {
        if (closed_) return;
        closed_ = true;
        if (delegate_.windowWillClose) delegate_.windowWillClose();
    }

private:
    Delegate delegate_;
    bool zoomed_ = false;
    bool miniaturized_ = false;
    bool closed_ = false;
};

}  // namespace kestrilo
