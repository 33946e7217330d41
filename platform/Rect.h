#pragma once

#include <algorithm>

#include "platform/Point.h"

namespace kestrilo::platform {

// A rectangle in global display coordinates, in points. Width and height may
// be negative; standardized() turns them positive.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const Rect&) const = default;

    Rect standardized() const {
        Rect r = *this;
        if (r.width < 0) {
            r.x += r.width;
            r.width = -r.width;
        }
        if (r.height < 0) {
            r.y += r.height;
            r.height = -r.height;
        }
        return r;
    }
    bool contains(Point p) const {
        Rect r = standardized();
        return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
    }
    // The nearest point inside the rectangle.
    Point clamp(Point p) const {
        Rect r = standardized();
        if (r.width <= 0 || r.height <= 0) return Point{r.x, r.y};
        return Point{std::clamp(p.x, r.x, r.x + r.width - 1), std::clamp(p.y, r.y, r.y + r.height - 1)};
    }
};

}  // namespace kestrilo::platform
