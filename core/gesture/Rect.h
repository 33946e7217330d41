#pragma once
// A rectangle in screen points, as window lists and display bounds give it.
// The width or height may be negative; `standardized` turns it into the same
// area with a non-negative size.

namespace kestrilo {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    [[nodiscard]] constexpr Rect standardized() const {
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

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace kestrilo
