/*
 * Checks the arithmetic and the tables beneath gesture recognition. Mouse counts become points,
 * points are measured against a threshold, and the motion is named as a tap or one of four
 * directions; two different directions in a row make a shape. The tables are tested against each
 * other, so the order of the results, their texts and the shapes derived from them have to change
 * together. Distances are compared as exact doubles, which makes the order of the arithmetic part
 * of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/gesture/GestureClassifier.h"
#include "core/model/GestureResult.h"
#include "core/gesture/GestureShapes.h"

namespace kestrilo {
namespace {

using enum GestureResult;
// The four results that can be a stroke of a shape; tap is left out because it has no direction.
constexpr std::array directions = {up, down, left, right};

TEST(GestureResultText, EveryCaseRoundTripsAndLetterCaseMatters) {
    for (GestureResult r : gesture_result::all) {
        EXPECT_EQ(gestureResult(rawValue(r)), r);
        const auto decoded = gestureResultFromJSON(toJSON(r));
        ASSERT_TRUE(decoded) << rawValue(r);
        EXPECT_EQ(*decoded, r);
    }
    EXPECT_EQ(rawValue(upLeft), "upLeft");
    EXPECT_EQ(rawValue(rightLeft), "rightLeft");
    // Texts match exactly: a changed capital, a leading blank or an empty text gives no result
    // rather than the nearest one.
    for (std::string_view other : {"Tap", "UP", "upleft", "RightLeft", "", " tap", "none"})
        EXPECT_EQ(gestureResult(other), std::nullopt) << other;
}

TEST(GestureResultText, DecodingAnythingButAKnownStringFails) {
    // The array holding "up" shows that a valid text inside another value is not unwrapped.
    for (const json::Value& v : {json::Value("Down"), json::Value(1), json::Value(), json::Value(true),
                                 json::Value(json::Array{json::Value("up")})})
        EXPECT_FALSE(gestureResultFromJSON(v));
}

TEST(GestureShapesTable, IsResultOrderFiveToSixteen) {
    ASSERT_EQ(GestureShapes::all.size(), 12u);
    // The first five results are the single ones, so shape i is result i + 5: the first shape is
    // result 5 and the twelfth is result 16. Inserting a result among the first five would shift
    // every pair.
    for (std::size_t i = 0; i < GestureShapes::all.size(); ++i)
        EXPECT_EQ(GestureShapes::all[i], gesture_result::all[i + 5]);
    for (GestureResult r : gesture_result::all) EXPECT_EQ(GestureShapes::isShape(r), !isSingle(r)) << rawValue(r);
}

TEST(GestureShapesTable, EveryPairOfDifferentDirectionsIsOneShapeNamedAfterIt) {
    for (GestureResult a : directions) {
        for (GestureResult b : directions) {
            const auto shape = GestureShapes::of(a, b);
            if (a == b) {
                EXPECT_EQ(shape, std::nullopt);
                continue;
            }
            ASSERT_TRUE(shape);
            // The shape's name is the two strokes' names run together.
            std::string name(rawValue(a));
            std::string second(rawValue(b));
            // Raises the first letter by its distance from 'a', so "up" and "left" give "upLeft".
            // This works because the direction names start with a lower-case ASCII letter.
            second[0] = static_cast<char>(second[0] - 'a' + 'A');
            EXPECT_EQ(rawValue(*shape), name + second);
            EXPECT_EQ(GestureShapes::first(*shape), a);
        }
    }
    // A shape is built from two plain directions only; a tap or a finished shape on either side
    // gives nothing.
    EXPECT_EQ(GestureShapes::of(tap, up), std::nullopt);
    EXPECT_EQ(GestureShapes::of(up, tap), std::nullopt);
    EXPECT_EQ(GestureShapes::of(upLeft, left), std::nullopt);
    for (GestureResult single : {tap, up, down, left, right}) EXPECT_EQ(GestureShapes::first(single), std::nullopt);
}

struct ClassifyCase {
    double dx, dy, threshold;
    GestureResult expected;
};

TEST(GestureClassifierClassify, DecidesTapAndDirection) {
    // Positive dy is down. The length of the motion is compared first: (6, 8) has length 10 and
    // counts, while (5, -5) has about 7.07 and stays a tap whatever its direction.
    const std::vector<ClassifyCase> cases = {
        {0, 0, 10, tap},
        {6, 8, 10, down},     // exactly at the threshold: a direction
        {6, 7.9, 10, tap},    // just short of it
        {5, -5, 10, tap},
        {-8, 8, 10, left},    // a tie is horizontal, and dx is not positive
        {8, -8, 10, right},
        {8, 8, 10, right},
        {0, -10, 10, up},
        {0, 10, 10, down},
        {-10, 0, 10, left},
        {10, 0, 10, right},
        {-3, 40, 25, down},
        {24.9, 0, 25, tap},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GestureClassifier::classify(c.dx, c.dy, c.threshold), c.expected)
            << "(" << c.dx << "," << c.dy << ") at " << c.threshold;
}

TEST(GestureClassifierUnits, ThresholdIsTenthsOfAMillimetreAndNeverBelowOneMillimetre) {
    const std::vector<std::pair<double, double>> cases = {
        {0, 10},    {0.5, 10}, {1, 10}, {2.5, 25}, {20, 200}, {-5, 10},
        {std::numeric_limits<double>::quiet_NaN(), 10},
        {-std::numeric_limits<double>::infinity(), 10},
    };
    // The floor applies after scaling: 0.5 mm would be 5 points and becomes 10, while 2.5 mm gives
    // 25.
    for (const auto& [mm, points] : cases) EXPECT_EQ(GestureClassifier::thresholdPoints(mm), points) << mm;
}

TEST(GestureClassifierUnits, CountsBecomePointsAtTheMouseResolution) {
    struct Case {
        double counts;
        std::optional<int> dpi;
        double points;
    };
    // An inch is 254 points, so 400 counts at 1600 dpi are a quarter of an inch, 63.5 points. With
    // no usable resolution 1000 dpi is assumed: 100 counts are a tenth of an inch, 25.4 points.
    const std::vector<Case> cases = {
        {100, std::nullopt, 25.4},
        {400, 1600, 63.5},
        {100, 0, 25.4},     // not a resolution: the fallback
        {100, -800, 25.4},
        {100, 1, 25400},  // an inch
        {-100, 1000, -25.4},
        {0, 1600, 0},
        // Divided first: 9 × 254 ÷ 3 would be 762 exactly.
        {9, 3, 761.9999999999999},
    };
    // The -1 only stands for a missing resolution in the failure message; the call itself gets the
    // empty optional.
    for (const auto& c : cases)
        EXPECT_EQ(GestureClassifier::points(c.counts, c.dpi), c.points) << c.counts << " at " << c.dpi.value_or(-1);
}

// The length of (30, -40) is 50, twice the threshold of 25, so the result passes 1 instead of
// stopping there.
TEST(GestureClassifierUnits, ProgressIsDistanceOverThresholdUncapped) {
    EXPECT_EQ(GestureClassifier::progress(0, 0, 25), 0);
    EXPECT_EQ(GestureClassifier::progress(30, -40, 25), 2);
    EXPECT_EQ(GestureClassifier::progress(-6, 8, 10), 1);
}

}  // namespace
}  // namespace kestrilo
