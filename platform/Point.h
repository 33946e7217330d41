#pragma once

namespace kestrilo::platform {

// A position in global display coordinates, in points.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

}  // namespace kestrilo::platform
