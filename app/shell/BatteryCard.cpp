/*
 * Computes the card's geometry and paints it with Cairo, as a PNG or as raw pixels. glyph() and
 * layout() give rectangles with y upwards, and drawCard() paints them at the current origin.
 * paint() supplies a canvas flipped to match; render() encodes the result as PNG, while image()
 * converts the pixels itself. The public drawing methods take the CairoLock and the helpers don't,
 * so a new caller of a helper must hold it.
 */
#include "app/shell/BatteryCard.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "app/shell/CairoLock.h"
#include "core/text/Text.h"

namespace kestrilo {
namespace {

using platform::Rect;

// A generic family: the real font, and so its metrics, depends on the system, which is why label
// heights are measured and not fixed.
constexpr const char* kFontFamily = "sans-serif";
constexpr const char* kEllipsis = "\u2026";

void setColor(cairo_t* cr, const BatteryCard::Color& c, double alpha = 1) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}

void roundedRect(cairo_t* cr, const Rect& r, double radius) {
    // Keeps the arcs from overlapping in a small rectangle: the bar at its least, 2 x 12, asks for
    // radius 2 and gets 1.
    radius = std::min({radius, r.width / 2, r.height / 2});
    const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
    // Starts afresh, or Cairo would join any current point to the first arc with a line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

Rect inset(const Rect& r, double by) { return Rect{r.x + by, r.y + by, r.width - 2 * by, r.height - 2 * by}; }

enum class Weight { regular, semibold };

void selectFont(cairo_t* cr, double size, Weight weight) {
    // Cairo's simple font selection knows only normal and bold, so semibold is drawn as bold.
    cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                           weight == Weight::semibold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

double lineHeight(cairo_t* cr) {
    cairo_font_extents_t extents;
    cairo_font_extents(cr, &extents);
    return std::ceil(extents.ascent + extents.descent);
}

// The text cut at its tail, with an ellipsis, to fit `width`.
std::string truncated(cairo_t* cr, const std::string& text, double width) {
    auto fits = [&](const std::string& t) {
        cairo_text_extents_t extents;
        cairo_text_extents(cr, t.c_str(), &extents);
        // Compares the advance, which counts the spacing around the glyphs, and not the inked
        // width.
        return extents.x_advance <= width;
    };
    if (fits(text)) return text;
    std::string_view kept = text;
    while (!kept.empty()) {
        // Cuts whole code points, because half of a UTF-8 sequence would be invalid text for
        // Cairo.
        kept = text::droppingLastCodePoints(kept, 1);
        std::string candidate = std::string(kept) + kEllipsis;
        if (fits(candidate)) return candidate;
    }
    // Reached when even the ellipsis alone is too wide; it is returned all the same.
    return kEllipsis;
}

// Draws the card with its origin at the current point of a y-upwards space.
void drawCard(cairo_t* cr, const BatteryCard& card) {
    const Rect bounds{0, 0, BatteryCard::width, BatteryCard::height};
    roundedRect(cr, bounds, BatteryCard::cornerRadius);
    setColor(cr, BatteryCard::bg);
    // Keeps the path, so the faint white film lands on exactly the shape of the opaque background.
    cairo_fill_preserve(cr);
    setColor(cr, BatteryCard::fill);
    cairo_fill(cr);

    // A 1-point stroke straddles its path, so half a point of inset keeps it inside the card; the
    // radius shrinks equally to stay concentric.
    roundedRect(cr, inset(bounds, 0.5), BatteryCard::cornerRadius - 0.5);
    setColor(cr, BatteryCard::hair);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    const auto glyph = card.glyph();
    roundedRect(cr, glyph.outline, 4.25);
    setColor(cr, BatteryCard::muted);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    roundedRect(cr, glyph.bar, 2);
    setColor(cr, glyph.barColor);
    cairo_fill(cr);
    // A clip can only be narrowed, so the saved state is the way to get the full drawing area back
    // for the labels.
    cairo_save(cr);
    cairo_rectangle(cr, glyph.terminalClip.x, glyph.terminalClip.y, glyph.terminalClip.width, glyph.terminalClip.height);
    cairo_clip(cr);
    roundedRect(cr, glyph.terminal, 1.5);
    setColor(cr, BatteryCard::muted);
    cairo_fill(cr);
    cairo_restore(cr);

    // Text runs downwards: undo the flip around each label's baseline.
    selectFont(cr, BatteryCard::nameSize, Weight::semibold);
    // Both fonts are measured before either label is drawn, since layout() needs the two heights
    // together.
    const double nameHeight = lineHeight(cr);
    cairo_font_extents_t nameExtents;
    cairo_font_extents(cr, &nameExtents);
    selectFont(cr, BatteryCard::detailSize, Weight::regular);
    const double detailHeight = lineHeight(cr);
    cairo_font_extents_t detailExtents;
    cairo_font_extents(cr, &detailExtents);
    const auto labels = BatteryCard::layout(nameHeight, detailHeight);

    auto label = [&](const Rect& frame, const std::string& text, double size, Weight weight,
                     const cairo_font_extents_t& extents, const BatteryCard::Color& color) {
        // Selected again because the measuring above left the detail font current, and truncated()
        // measures with the current one.
        selectFont(cr, size, weight);
        const std::string shown = truncated(cr, text, frame.width);
        cairo_save(cr);
        // The label's top edge, then down by the ascent to the baseline.
        cairo_translate(cr, frame.x, frame.y + frame.height);
        cairo_scale(cr, 1, -1);
        cairo_move_to(cr, 0, extents.ascent);
        setColor(cr, color);
        cairo_show_text(cr, shown.c_str());
        cairo_restore(cr);
    };
    label(labels.name, card.name(), BatteryCard::nameSize, Weight::semibold, nameExtents, BatteryCard::text);
    label(labels.detail, card.detail(), BatteryCard::detailSize, Weight::regular, detailExtents, BatteryCard::muted);
}

cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    // Cairo hands over the PNG in pieces, so each is appended.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// The canvas painted with y upwards, as the card's view counts.
std::expected<Surface, platform::Error> paint(double canvasWidth, double canvasHeight, double scale,
                                              const std::function<void(cairo_t*)>& painter) {
    // Rounded up, so a fractional size still has room for its last partial pixel.
    const int pixelsWide = static_cast<int>(std::ceil(canvasWidth * scale));
    const int pixelsHigh = static_cast<int>(std::ceil(canvasHeight * scale));
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelsWide, pixelsHigh), cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return platform::fail(cairo_status_to_string(cairo_surface_status(surface.get())));
    Context cr(cairo_create(surface.get()), cairo_destroy);
    cairo_scale(cr.get(), scale, scale);
    // Puts y = 0 at the bottom edge: on the 76-point card at scale 2, y = 10 lands (76 - 10) * 2 =
    // 132 pixels from the top.
    cairo_translate(cr.get(), 0, canvasHeight);
    cairo_scale(cr.get(), 1, -1);
    painter(cr.get());
    // A Cairo context keeps its first error and ignores later drawing, so one check after the
    // painter covers all its calls.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        return platform::fail(cairo_status_to_string(cairo_status(cr.get())));
    // Pending drawing must be finished before image() reads the pixel memory directly.
    cairo_surface_flush(surface.get());
    return surface;
}

std::expected<std::string, platform::Error> render(double canvasWidth, double canvasHeight, double scale,
                                                   const std::function<void(cairo_t*)>& painter) {
    auto surface = KESTRILO_TRY(paint(canvasWidth, canvasHeight, scale, painter));
    std::string bytes;
    if (auto status = cairo_surface_write_to_png_stream(surface.get(), appendTo, &bytes); status != CAIRO_STATUS_SUCCESS)
        return platform::fail(cairo_status_to_string(status));
    return bytes;
}

}  // namespace

std::string BatteryCard::detail() const { return std::to_string(battery) + "% battery left"; }

BatteryCard::Glyph BatteryCard::glyph() const {
    Glyph g;
    g.body = Rect{18, std::round((height - 20) / 2), 38, 20};
    g.outline = inset(g.body, 0.75);
    // Only the bar is clamped; detail() prints the level as given.
    const double level = static_cast<double>(std::clamp<std::int64_t>(battery, 0, 100));
    // The 30 points are the body's 38 less 4 at each end. Level 15 gives 4.5 points; level 5 would
    // give 1.5 and is raised to 2.
    g.bar = Rect{g.body.x + 4, g.body.y + 4, std::max(level / 100 * 30, 2.0), g.body.height - 8};
    g.barColor = battery <= 10 ? bad : warn;
    const double right = g.body.x + g.body.width;
    g.terminalClip = Rect{right + 1.5, g.body.y + g.body.height / 2 - 4, 3, 8};
    // Begins 1.5 points left of the clip, exactly its corner radius, so the left corners are cut
    // off and that side looks straight.
    g.terminal = Rect{g.terminalClip.x - 1.5, g.terminalClip.y, g.terminalClip.width + 1.5, g.terminalClip.height};
    return g;
}

BatteryCard::Labels BatteryCard::layout(double nameHeight, double detailHeight) {
    // With heights 19 and 16, (76 - 19 - 2 - 16) / 2 = 19.5 rounds to 20; the name then starts at
    // 20 + 16 + 2 = 38, above the detail line because y runs upwards.
    const double detailY = std::round((height - nameHeight - 2 - detailHeight) / 2);
    return Labels{Rect{labelX, detailY + detailHeight + 2, labelWidth, nameHeight},
                  Rect{labelX, detailY, labelWidth, detailHeight}};
}

std::expected<std::string, platform::Error> BatteryCard::png(double scale) const {
    const CairoLock lock;
    return render(width, height, scale, [&](cairo_t* cr) { drawCard(cr, *this); });
}

std::expected<platform::Image, platform::Error> BatteryCard::image(double scale) const {
    const CairoLock lock;
    auto surface = KESTRILO_TRY(paint(width, height, scale, [&](cairo_t* cr) { drawCard(cr, *this); }));
    platform::Image image;
    image.width = cairo_image_surface_get_width(surface.get());
    image.height = cairo_image_surface_get_height(surface.get());
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    // Rows may be padded, so they are stepped by the stride and not by width * 4.
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int row = 0; row < image.height; ++row) {
        for (int column = 0; column < image.width; ++column) {
            // Cairo keeps premultiplied native-endian ARGB in 32 bits.
            std::uint32_t pixel;
            std::memcpy(&pixel, data + row * stride + column * 4, 4);
            const std::uint32_t a = pixel >> 24;
            auto unpremultiply = [a](std::uint32_t c) -> std::uint8_t {
                // Rounds to nearest: c = 64 at a = 128 gives (16320 + 64) / 128 = 128. Zero alpha
                // has no colour to recover and would divide by zero.
                return a ? static_cast<std::uint8_t>((c * 255 + a / 2) / a) : 0;
            };
            auto* out = &image.rgba[(static_cast<std::size_t>(row) * image.width + column) * 4];
            out[0] = unpremultiply((pixel >> 16) & 0xFF);
            out[1] = unpremultiply((pixel >> 8) & 0xFF);
            out[2] = unpremultiply(pixel & 0xFF);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return image;
}

std::expected<std::string, platform::Error> BatteryCard::png(double canvasWidth, double canvasHeight,
                                                             platform::Point origin, double alpha, double scale) const {
    const CairoLock lock;
    return render(canvasWidth, canvasHeight, scale, [&](cairo_t* cr) {
        cairo_translate(cr, origin.x, origin.y);
        // The layer's shadow: black at 0.3, radius 12, 4 points down; a few
        // widening rounded rectangles stand in for the blur.
        constexpr int steps = 6;
        // From the widest down, so the layers pile up towards the card. At full alpha each adds
        // 0.05, and all six together darken to about 0.26. The widest reaches 6 points past the
        // sides and 10 below.
        for (int i = steps; i >= 1; --i) {
            const double spread = 12.0 * i / steps;
            roundedRect(cr, Rect{-spread / 2, -4 - spread / 2, width + spread, height + spread}, cornerRadius + spread / 2);
            cairo_set_source_rgba(cr, 0, 0, 0, 0.3 * alpha / steps);
            cairo_fill(cr);
        }
        // Drawn opaque into a group and faded once as a whole; fading each shape by itself would
        // let the background show through the glyph and text. The shadow lies outside the group
        // and so carries alpha in its own colour.
        cairo_push_group(cr);
        drawCard(cr, *this);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, alpha);
    });
}

}  // namespace kestrilo
