#include "core/gesture/GestureClassifier.h"

#include <cmath>

namespace kestrilo::GestureClassifier {

double thresholdPoints(double millimetres) {
    const double points = millimetres * PointsPerMm;
    // Written out rather than std::max, which would hand a NaN straight back.
    return points > minimumThreshold ? points : minimumThreshold;
}

double points(double counts, std::optional<int> dpi) {
    const double resolution = dpi && *dpi >= 1 ? static_cast<double>(*dpi) : static_cast<double>(fallbackDpi);
    // Divide first: the order of the operations shows in the last bit of
    // some results, and those are compared exactly.
    return counts / resolution * 25.4 * PointsPerMm;
}

GestureResult classify(double dx, double dy, double threshold) {
    if (dx * dx + dy * dy < threshold * threshold) return GestureResult::tap;
    return direction(dx, dy);
}

GestureResult direction(double dx, double dy) {
    if (std::abs(dy) > std::abs(dx)) return dy > 0 ? GestureResult::down : GestureResult::up;
    return dx > 0 ? GestureResult::right : GestureResult::left;
}

double progress(double dx, double dy, double threshold) { return std::sqrt(dx * dx + dy * dy) / threshold; }

}  // namespace kestrilo::GestureClassifier
