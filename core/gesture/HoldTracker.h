#pragma once
// The state of one held button: the motion since the press, the strokes it
// has drawn and what fired while holding. A plain value, created at the press
// and fed every piece of motion in points; it has no clock and no threads.
//
// The first stroke is decided from the total displacement since the press,
// the second from the displacement since the corner, the point where the
// first stroke currently ends. While the pointer keeps moving within 45
// degrees of the first stroke the corner follows it, so drifting on never
// starts a second stroke; going back the way one came does (a reversal).

#include <optional>
#include <set>

#include "core/model/GestureResult.h"

namespace kestrilo {

class HoldTracker {
public:
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };

    // `shapes`: the two-stroke shapes that have an action on this button;
    // members that are not shapes are ignored.
    HoldTracker(double threshold, bool fireWhileHolding, std::set<GestureResult> shapes);

    // Adds motion since the previous piece. Gives what fire-while-holding
    // fires now, at most once per hold; after that, motion is not counted.
    [[nodiscard]] std::optional<GestureResult> move(double dx, double dy);

    // What fires at the button's release; nothing when the hold already fired.
    [[nodiscard]] std::optional<GestureResult> release() const;

    // The preview shown while the button is held.
    [[nodiscard]] std::optional<GestureResult> leaning() const;

    // Distance from the press point over the threshold (1 = reached; not capped).
    [[nodiscard]] double progress() const;

    friend bool operator==(const HoldTracker&, const HoldTracker&) = default;

    double threshold;
    bool fireWhileHolding;
    std::set<GestureResult> shapes;
    double dx = 0;
    double dy = 0;
    std::optional<GestureResult> first;   // up, down, left or right once decided
    Point corner;
    std::optional<GestureResult> second;  // never equal to `first`
    std::optional<GestureResult> fired;

private:
    [[nodiscard]] std::optional<GestureResult> firing() const;
    // The shape of the two strokes when both are known and it has an action.
    [[nodiscard]] std::optional<GestureResult> enabledShape() const;
};

}  // namespace kestrilo
