#include "platform/dbus/PanelImage.h"

#include <algorithm>
#include <cstddef>

namespace kestrilo::platform::dbus {

namespace {

// How much of pixel (column, row) the tile covers: a rectangle as large as
// the image with corners rounded as the application icon's, sampled 4 by 4.
double tileCoverage(int column, int row, int width, int height) {
    const double radius = std::min(width, height) * 14.0 / 64.0;
    int inside = 0;
    for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
            const double x = column + (sx + 0.5) / 4, y = row + (sy + 0.5) / 4;
            // Distance past the inner square whose corners are the arcs' centres.
            const double dx = std::max({radius - x, x - (width - radius), 0.0});
            const double dy = std::max({radius - y, y - (height - radius), 0.0});
            inside += dx * dx + dy * dy <= radius * radius;
        }
    }
    return inside / 16.0;
}

}  // namespace

Image PanelImage::of(const Image& image, bool isTemplate) {
    if (!isTemplate || image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) return image;
    Image out = image;
    for (int row = 0; row < image.height; ++row) {
        for (int column = 0; column < image.width; ++column) {
            auto* pixel = &out.rgba[(static_cast<std::size_t>(row) * image.width + column) * 4];
            // The white glyph over the tile, not premultiplied.
            const double glyph = pixel[3] / 255.0;
            const double under = tileCoverage(column, row, image.width, image.height) * (1 - glyph);
            const double alpha = glyph + under;
            for (int c = 0; c < 3; ++c)
                pixel[c] = alpha > 0 ? static_cast<std::uint8_t>((255 * glyph + tile[c] * under) / alpha + 0.5) : 0;
            pixel[3] = static_cast<std::uint8_t>(alpha * 255 + 0.5);
        }
    }
    return out;
}

}  // namespace kestrilo::platform::dbus
