#pragma once
// Distances, the threshold and single-stroke classification. Every distance is
// in points, ten to the millimetre; y grows downwards. Motion from the event
// tap is already in points; sensor counts of diverted buttons go through
// `points` first, so one threshold serves both.

#include <optional>

#include "core/model/GestureResult.h"

namespace kestrilo::GestureClassifier {

inline constexpr double PointsPerMm = 10;
inline constexpr double minimumThreshold = 10;  // 1 mm
inline constexpr int fallbackDpi = 1000;        // when the mouse does not say

// The stroke length for a distance setting: millimetres × 10, never below
// `minimumThreshold`; a setting that is not a number gives the minimum.
[[nodiscard]] double thresholdPoints(double millimetres);

// Sensor counts at `dpi` (the fallback when absent or below 1) into points.
[[nodiscard]] double points(double counts, std::optional<int> dpi);

// Tap when the displacement is strictly shorter than the threshold, else its
// direction: vertical only when |dy| > |dx|, so a tie is horizontal.
[[nodiscard]] GestureResult classify(double dx, double dy, double threshold);

// The direction alone (the last two rules of `classify`).
[[nodiscard]] GestureResult direction(double dx, double dy);

// Distance travelled over the threshold; not capped at 1.
[[nodiscard]] double progress(double dx, double dy, double threshold);

}  // namespace kestrilo::GestureClassifier
