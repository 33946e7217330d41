/*
 * Runs a panel's life on the loop's timers and works out how its card looks at a given instant.
 * show() records shownAt_ and arms a timer for startFadeOut(), which records fadeOutAt_ and arms
 * one for close(). cardAlpha() and cardOrigin() derive the look from those two instants, so
 * nothing is stepped frame by frame. The timers hold weak pointers, so a panel must be owned by a
 * shared_ptr, which create() sees to.
 */
#include "app/shell/BatteryAlertPanel.h"

#include <algorithm>
#include <cmath>

namespace kestrilo {
namespace {

// The y of a cubic Bézier timing curve from (0,0) to (1,1) with control
// points (x1,y1) and (x2,y2), at the x `progress`.
double bezier(double x1, double y1, double x2, double y2, double progress) {
    // Callers pass instants beyond an animation's end and rely on this: 200 ms into the 150 ms
    // fade-in gives 1.33, taken as 1.
    progress = std::clamp(progress, 0.0, 1.0);
    auto coordinate = [](double a, double b, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    // x(t) rises monotonically: bisect for the t whose x is `progress`.
    double low = 0, high = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2;
        (coordinate(x1, x2, mid) < progress ? low : high) = mid;
    }
    return coordinate(y1, y2, (low + high) / 2);
}

double seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double BatteryAlertPanel::easeOut(double progress) { return bezier(0, 0, 0.58, 1, progress); }
double BatteryAlertPanel::easeIn(double progress) { return bezier(0.42, 0, 1, 1, progress); }

std::shared_ptr<BatteryAlertPanel> BatteryAlertPanel::create(std::string name, std::int64_t battery,
                                                             Environment environment) {
    return std::shared_ptr<BatteryAlertPanel>(new BatteryAlertPanel(std::move(name), battery, std::move(environment)));
}

void BatteryAlertPanel::place() {
    auto screens = environment_.screens ? environment_.screens() : std::vector<Screen>{};
    // Without a screen the panel keeps the frame it had, at first the one at (0,0).
    if (screens.empty()) return;
    const platform::Point pointer = environment_.pointer ? environment_.pointer() : platform::Point{};
    auto under = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.frame.contains(pointer); });
    const Screen& screen = under != screens.end() ? *under : screens.front();
    const auto visible = screen.visibleFrame.standardized();
    // With a visible area of 1920 x 1080 at (0,0), x is 960 - 198 = 762 and y is 1080 - 44 - 132 =
    // 904.
    frame_.x = std::round(visible.x + visible.width / 2 - width / 2);
    // bottomMargin above the visible bottom, counted downwards from the top.
    frame_.y = visible.y + visible.height - bottomMargin - height;
}

void BatteryAlertPanel::show() {
    if (closed_) return;
    place();
    ordered_ = true;
    const auto now = environment_.loop->clock().now();
    shownAt_ = now;
    std::weak_ptr<BatteryAlertPanel> weak = weak_from_this();
    fadeOutTimer_ = environment_.loop->addTimer(now + fadeInDuration + showingDuration, [weak] {
        if (auto panel = weak.lock()) panel->startFadeOut();
    });
}

void BatteryAlertPanel::startFadeOut() {
    if (closed_ || !shownAt_) return;
    // From the moment it was due, however late the loop came to it.
    fadeOutAt_ = *shownAt_ + fadeInDuration + showingDuration;
    std::weak_ptr<BatteryAlertPanel> weak = weak_from_this();
    closeTimer_ = environment_.loop->addTimer(*fadeOutAt_ + fadeOutDuration, [weak] {
        if (auto panel = weak.lock()) panel->close();
    });
}

void BatteryAlertPanel::close() {
    if (closed_) return;
    closed_ = true;
    if (fadeOutTimer_) fadeOutTimer_->invalidate();
    if (closeTimer_) closeTimer_->invalidate();
    // Run from a local, because the callback may drop the last reference to this panel; no member
    // is touched after it.
    if (auto callback = std::move(onClose)) callback();
}

double BatteryAlertPanel::cardAlpha(platform::Instant at) const {
    if (!shownAt_) return 0;
    // Halfway through the fade-out, 150 of 300 ms, easeIn gives about 0.32 and the alpha is about
    // 0.68.
    if (fadeOutAt_ && at >= *fadeOutAt_)
        return 1 - easeIn(seconds(at - *fadeOutAt_) / seconds(fadeOutDuration));
    return easeOut(seconds(at - *shownAt_) / seconds(fadeInDuration));
}

platform::Point BatteryAlertPanel::cardOrigin(platform::Instant at) const {
    if (!shownAt_) return hiddenCardOrigin;
    const double p = easeOut(seconds(at - *shownAt_) / seconds(fadeInDuration));
    // Past the fade-in p stays 1, so the card fades out where it stands, at y 28.
    return platform::Point{hiddenCardOrigin.x, hiddenCardOrigin.y + (shownCardOrigin.y - hiddenCardOrigin.y) * p};
}

std::expected<std::string, platform::Error> BatteryAlertPanel::png(double scale) const {
    return card.png(width, height, cardOrigin(), cardAlpha(), scale);
}

}  // namespace kestrilo
