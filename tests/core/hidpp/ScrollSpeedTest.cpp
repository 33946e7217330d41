/*
 * Pins the arithmetic of scroll speed. A raw double goes through clamp into the range 0 to 1,
 * fixed turns it into an integer scaled by 65536, and value divides such an integer back without
 * limiting it. Status wraps one speed and writes it as JSON beside its range and step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/hidpp/ScrollSpeed.h"
#include "core/json/Writer.h"

namespace kestrilo::ScrollSpeed {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(ScrollSpeed, ClampAndFixedPoint) {
    struct Row {
        const char* comment;
        double speed;
        double clamped;
        std::int64_t fixed;
    };
    const std::vector<Row> rows = {
        {"above 1", 1.5, 1, 65536},
        {"below 0", -0.2, 0, 0},
        {"NaN: the system default", nan, 0.3125, 20480},
        {"infinity: the system default", inf, 0.3125, 20480},
        {"minus infinity: the system default", -inf, 0.3125, 20480},
        {"0.3 is not rounded to the step; 19660.8 rounds up", 0.3, 0.3, 19661},
        {"a half rounds away from zero", 1.0 / 131072, 1.0 / 131072, 1},
        {"just below a half rounds down", 0.49 / 65536, 0.49 / 65536, 0},
        {"0.5", 0.5, 0.5, 32768},
        {"-0 is 0", -0.0, 0, 0},
    };
    for (const auto& row : rows) {
        // Non-finite input becomes 0.3125 rather than an end of the range, and 0.3125 * 65536
        // gives the 20480 in those rows.
        EXPECT_EQ(clamp(row.speed), row.clamped) << row.comment;
        EXPECT_EQ(fixed(clamp(row.speed)), row.fixed) << row.comment;
    }
    // fixed gets raw input here, so it must guard itself: converting a NaN or an out-of-range
    // double to an integer is undefined in C++.
    EXPECT_EQ(fixed(nan), 20480) << "never converts a NaN";
    EXPECT_EQ(fixed(1e300), 65536) << "never overflows";
}

TEST(ScrollSpeed, ValueOfFixedIsNotClamped) {
    EXPECT_EQ(value(20480), 0.3125);
    EXPECT_EQ(value(-65536), -1.0);
    EXPECT_EQ(value(19661), 19661.0 / 65536);
    // 19661 / 65536 is about 0.300003, so 0.3 does not come back equal to itself.
    EXPECT_GT(value(fixed(0.3)), 0.3) << "the fixed-point round trip lands a little above 0.3";
}

TEST(ScrollSpeed, StatusJson) {
    const Status status(0.5);
    EXPECT_EQ(json::write(status.toJSON(), json::Layout::Compact).value(),
              R"({"value":0.5,"min":0,"max":1,"step":0.0625,"unit":"speed"})");
    EXPECT_EQ(Status(0.5), status);
    EXPECT_NE(Status(0.3125), status);
}

}  // namespace
}  // namespace kestrilo::ScrollSpeed
