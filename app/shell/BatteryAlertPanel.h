#pragma once
// The low-battery panel on the simulated desktop: a borderless 396 x 132
// panel that never becomes key or main, ignores the mouse, shows on every
// Space and over full-screen windows, and holds one BatteryCard. show()
// places it on the screen under the pointer, fades the card in while it
// rises 6 points, and 4.15 s later fades it out and closes the panel.
//
// A geometry-and-animation model: the frame, the card's alpha and origin at
// any moment (the animations' curves applied to the loop's clock), and the
// picture of that moment. Frames are in the desktop's coordinates (origin at
// the top left of the main display, y downwards); the card's origin is in
// the panel's own, y upwards. Main loop only.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/BatteryCard.h"
#include "platform/Error.h"
#include "platform/Point.h"
#include "platform/Rect.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class BatteryAlertPanel : public std::enable_shared_from_this<BatteryAlertPanel> {
public:
    static constexpr double width = 396;
    static constexpr double height = 132;
    static constexpr int windowLevel = 25;              // the status window level
    static constexpr unsigned collectionBehavior = 337;  // all Spaces, stationary, no cycling, full-screen auxiliary
    static constexpr platform::Point hiddenCardOrigin{28, 22};
    static constexpr platform::Point shownCardOrigin{28, 28};
    static constexpr double bottomMargin = 72 - 28;  // the card ends 72 points above the visible bottom
    static constexpr std::chrono::milliseconds fadeInDuration{150};
    static constexpr std::chrono::milliseconds showingDuration{4000};
    static constexpr std::chrono::milliseconds fadeOutDuration{300};

    // A screen: its frame and the part of it windows may use (the simulated
    // desktop has no menu bar or Dock, so both are its display's bounds).
    struct Screen {
        platform::Rect frame;
        platform::Rect visibleFrame;
    };
    struct Environment {
        std::shared_ptr<platform::RunLoop> loop;
        std::function<platform::Point()> pointer;       // the mouse pointer's location
        std::function<std::vector<Screen>()> screens;   // in the system's order, the main screen first
    };

    static std::shared_ptr<BatteryAlertPanel> create(std::string name, std::int64_t battery, Environment environment);

    // Called once, when the panel closes.
    std::function<void()> onClose;
    BatteryCard card;

    [[nodiscard]] bool canBecomeKey() const { return false; }
    [[nodiscard]] bool canBecomeMain() const { return false; }
    [[nodiscard]] bool ignoresMouseEvents() const { return true; }

    // Places the panel, brings it to the front without activating the
    // program, fades the card in and schedules the fade-out.
    void show();
    // Closes once; later calls do nothing.
    void close();

    [[nodiscard]] bool closed() const { return closed_; }
    [[nodiscard]] bool visible() const { return ordered_ && !closed_; }
    [[nodiscard]] platform::Rect frame() const { return frame_; }

    // The card's alpha and origin now, or at `at`.
    [[nodiscard]] double cardAlpha() const { return cardAlpha(environment_.loop->clock().now()); }
    [[nodiscard]] platform::Point cardOrigin() const { return cardOrigin(environment_.loop->clock().now()); }
    [[nodiscard]] double cardAlpha(platform::Instant at) const;
    [[nodiscard]] platform::Point cardOrigin(platform::Instant at) const;

    // The panel's content as it looks now: the card at its alpha and origin.
    [[nodiscard]] std::expected<std::string, platform::Error> png(double scale = 2) const;

    // The timing curves of the animations.
    [[nodiscard]] static double easeOut(double progress);
    [[nodiscard]] static double easeIn(double progress);

private:
    BatteryAlertPanel(std::string name, std::int64_t battery, Environment environment)
        : card(std::move(name), battery), environment_(std::move(environment)) {}
    void place();
    void startFadeOut();

    Environment environment_;
    platform::Rect frame_{0, 0, width, height};
    bool ordered_ = false;
    bool closed_ = false;
    std::optional<platform::Instant> shownAt_;
    std::optional<platform::Instant> fadeOutAt_;
    std::shared_ptr<platform::Timer> fadeOutTimer_;
    std::shared_ptr<platform::Timer> closeTimer_;
};

}  // namespace kestrilo
