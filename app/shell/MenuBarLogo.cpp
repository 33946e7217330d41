/*
 * Cairo strokes the logo on an ARGB surface, and its pixels leave either as straight-alpha RGBA
 * bytes or as PNG. render makes the surface for both draw and png; icon passes draw's result
 * through PanelImage, and iconPng loads that RGBA back into a new Cairo surface to encode it.
 * render and encoded take no lock themselves, so their callers hold a CairoLock around them.
 */
#include "app/shell/MenuBarLogo.h"

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "app/shell/CairoLock.h"
#include "platform/dbus/PanelImage.h"

namespace kestrilo {

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Draws with y growing downwards (origin at the top left), one unit being
// side / 32.
Surface render(int pixels) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels), &cairo_surface_destroy);
    cairo_t* cr = cairo_create(surface.get());
    const double scale = pixels / 32.0;
    cairo_scale(cr, scale, scale);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);

    // The body: a capsule at (6.5, 4), 14 by 24, corner radius 7.
    const double x = 6.5, y = 4, w = 14, h = 24, r = 7;
    // cairo_arc joins its start to the current point with a straight line, so the order of the
    // four corners draws the sides: the first arc ends at (20.5, 11) and the second starts at
    // (20.5, 21). As w is 2r, the top and bottom have no straight part.
    cairo_new_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_line_width(cr, 2.6);
    cairo_stroke(cr);

    // The button divide, from the top of the body down.
    cairo_move_to(cr, 13.5, 4);
    cairo_line_to(cr, 13.5, 11);
    cairo_set_line_width(cr, 2.6);
    cairo_stroke(cr);

    // The motion arc, bulging to the right.
    cairo_move_to(cr, 24.5, 10);
    cairo_curve_to(cr, 27.1, 13, 27.1, 19, 24.5, 22);
    cairo_set_line_width(cr, 3);
    // Set only now, so the divide above keeps Cairo's flat default ends.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);

    cairo_destroy(cr);
    cairo_surface_flush(surface.get());
    return surface;
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Takes the surface over, so that it is destroyed while the caller still holds the lock.
std::optional<std::string> encoded(Surface surface) {
    std::string bytes;
    if (cairo_surface_write_to_png_stream(surface.get(), &append, &bytes) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return bytes;
}

}  // namespace

platform::Image MenuBarLogo::draw(int pixels) {
    const CairoLock lock;
    auto surface = render(pixels);
    platform::Image image;
    image.width = pixels;
    image.height = pixels;
    image.rgba.resize(static_cast<std::size_t>(pixels) * pixels * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int row = 0; row < pixels; ++row) {
        for (int column = 0; column < pixels; ++column) {
            // Cairo keeps premultiplied native-endian ARGB in 32 bits.
            std::uint32_t pixel;
            std::memcpy(&pixel, data + row * stride + column * 4, 4);
            const std::uint8_t a = pixel >> 24;
            // Adding half of a rounds to nearest: with a = 128, c = 64 gives (16320 + 64) / 128 =
            // 128. A fully transparent pixel would divide by zero, hence the 0.
            auto unpremultiply = [a](std::uint32_t c) -> std::uint8_t {
                return a ? static_cast<std::uint8_t>((c * 255 + a / 2) / a) : 0;
            };
            auto* out = &image.rgba[(static_cast<std::size_t>(row) * pixels + column) * 4];
            out[0] = unpremultiply((pixel >> 16) & 0xFF);
            out[1] = unpremultiply((pixel >> 8) & 0xFF);
            out[2] = unpremultiply(pixel & 0xFF);
            out[3] = a;
        }
    }
    return image;
}

std::optional<std::string> MenuBarLogo::png(int pixels) {
    const CairoLock lock;
    return encoded(render(pixels));
}

platform::Image MenuBarLogo::icon(int pixels) { return platform::dbus::PanelImage::of(draw(pixels), true); }

std::optional<std::string> MenuBarLogo::iconPng(int pixels) {
    // icon takes and drops a CairoLock of its own inside draw, so it runs before this function
    // takes one.
    const auto icon = MenuBarLogo::icon(pixels);
    const CairoLock lock;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels), &cairo_surface_destroy);
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int row = 0; row < pixels; ++row) {
        for (int column = 0; column < pixels; ++column) {
            const auto* in = &icon.rgba[(static_cast<std::size_t>(row) * pixels + column) * 4];
            const std::uint32_t a = in[3];
            // Reverses the division in draw, rounded: c = 255 with a = 128 gives 32767 / 255 =
            // 128. The result never exceeds a, as premultiplied pixels require.
            auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            const std::uint32_t pixel = a << 24 | premultiply(in[0]) << 16 | premultiply(in[1]) << 8 | premultiply(in[2]);
            std::memcpy(data + row * stride + column * 4, &pixel, 4);
        }
    }
    // Cairo has to be told of pixels written directly before it uses the surface again.
    cairo_surface_mark_dirty(surface.get());
    return encoded(std::move(surface));
}

}  // namespace kestrilo
