/*
 * Turns the motion of one hold into strokes and decides when a result fires. `move` adds up the
 * motion and fixes `first`, then `second`, measured from `corner`; `release` and `leaning` read
 * that state without changing it. Once `fired` is set, `move` ignores motion and `release` gives
 * nothing, so a hold fires at most once.
 */
#include "core/gesture/HoldTracker.h"

#include <cmath>
#include <utility>

#include "core/gesture/GestureClassifier.h"
#include "core/gesture/GestureShapes.h"

namespace kestrilo {

HoldTracker::HoldTracker(double threshold, bool fireWhileHolding, std::set<GestureResult> shapes)
    : threshold(threshold), fireWhileHolding(fireWhileHolding), shapes(std::move(shapes)) {}

std::optional<GestureResult> HoldTracker::move(double moveX, double moveY) {
    if (fired) return std::nullopt;
    dx += moveX;
    dy += moveY;
    // Lengths are compared squared: at threshold 10, a total of (6, 8) gives 100 and just reaches
    // it.
    const double reach = threshold * threshold;
    if (!first) {
        if (dx * dx + dy * dy >= reach) {
            first = GestureClassifier::direction(dx, dy);
            corner = {dx, dy};
        }
    } else if (!second) {
        const double ox = dx - corner.x;
        const double oy = dy - corner.y;
        double along = 0;
        double across = 0;
        switch (*first) {
            case GestureResult::up: along = -oy; across = std::abs(ox); break;
            case GestureResult::down: along = oy; across = std::abs(ox); break;
            case GestureResult::left: along = -ox; across = std::abs(oy); break;
            default: along = ox; across = std::abs(oy); break;
        }
        // With `first` right, threshold 10 and the corner at (10, 0), moving to (15, 4) gives
        // along 5, across 4 and drags the corner; moving to (10, 12) gives along 0 and 144 against
        // 100, so a second stroke down.
        if (along > 0 && across <= along) {
            corner = {dx, dy};
        } else if (ox * ox + oy * oy >= reach) {
            second = GestureClassifier::direction(ox, oy);
        }
    }
    if (!fireWhileHolding) return std::nullopt;
    fired = firing();
    return fired;
}

std::optional<GestureResult> HoldTracker::enabledShape() const {
    if (!first || !second) return std::nullopt;
    const auto shape = GestureShapes::of(*first, *second);
    if (shape && shapes.contains(*shape)) return shape;
    return std::nullopt;
}

std::optional<GestureResult> HoldTracker::firing() const {
    if (!first) return std::nullopt;
    if (second) {
        if (const auto shape = enabledShape()) return shape;
        // With only upLeft enabled, up then right has no enabled shape, so the plain up fires.
        return first;
    }
    for (GestureResult shape : shapes)
        if (GestureShapes::first(shape) == first) return std::nullopt;  // wait for the second stroke
    return first;
}

std::optional<GestureResult> HoldTracker::release() const {
    if (fired) return std::nullopt;
    if (const auto shape = enabledShape()) return shape;
    if (fireWhileHolding) return first ? *first : GestureResult::tap;
    // Only the net displacement counts here: 30 right and 30 back, with no shape enabled, is a
    // tap.
    return GestureClassifier::classify(dx, dy, threshold);
}

std::optional<GestureResult> HoldTracker::leaning() const {
    if (fired) return fired;
    if (const auto shape = enabledShape()) return shape;
    if (fireWhileHolding) return first;
    if (progress() < 1) return std::nullopt;
    return GestureClassifier::classify(dx, dy, threshold);
}

double HoldTracker::progress() const { return GestureClassifier::progress(dx, dy, threshold); }

}  // namespace kestrilo
