#pragma once
// The low-battery card: a dark 340 x 76 card with a battery glyph, the
// mouse's name and "<level>% battery left". Its geometry is computed here
// (coordinates with y upwards, as the card's own view has them), and the
// same code draws it with Cairo into a PNG, so that a test or a user can
// look at the card the program shows.
//
// A value; any thread (it draws under the CairoLock).

#include <cstdint>
#include <expected>
#include <string>

#include "platform/Error.h"
#include "platform/Image.h"
#include "platform/Point.h"
#include "platform/Rect.h"

namespace kestrilo {

class BatteryCard {
public:
    struct Color {
        double red, green, blue, alpha;
        friend bool operator==(const Color&, const Color&) = default;
    };
    static constexpr Color bg{17 / 255.0, 17 / 255.0, 18 / 255.0, 1};
    static constexpr Color fill{1, 1, 1, 0.045};
    static constexpr Color hair{1, 1, 1, 0.07};
    static constexpr Color text{242 / 255.0, 242 / 255.0, 240 / 255.0, 1};
    static constexpr Color muted{154 / 255.0, 154 / 255.0, 149 / 255.0, 1};
    static constexpr Color warn{224 / 255.0, 165 / 255.0, 74 / 255.0, 1};
    static constexpr Color bad{236 / 255.0, 109 / 255.0, 109 / 255.0, 1};

    static constexpr double width = 340;
    static constexpr double height = 76;
    static constexpr double cornerRadius = 16;
    static constexpr double labelX = 76.5;
    static constexpr double labelWidth = width - labelX - 18;  // 245.5
    static constexpr double nameSize = 16;
    static constexpr double detailSize = 13;

    BatteryCard(std::string name, std::int64_t battery) : battery(battery), name_(std::move(name)) {}

    std::int64_t battery;  // percent

    [[nodiscard]] const std::string& name() const { return name_; }
    // The detail line: the level in decimal and "% battery left".
    [[nodiscard]] std::string detail() const;

    // The battery glyph: its body, outline, level bar and terminal.
    struct Glyph {
        platform::Rect body;          // 38 x 20 at x 18, centred vertically
        platform::Rect outline;       // the body inset by 0.75, radius 4.25, stroked 1.5
        platform::Rect bar;           // radius 2; width level/100 x 30, at least 2
        Color barColor;               // bad at 10 % and below, else warn
        platform::Rect terminalClip;  // only the right-hand rounded corners of the terminal show
        platform::Rect terminal;      // radius 1.5
    };
    [[nodiscard]] Glyph glyph() const;

    // Where the two labels stand, given their fitting heights: the pair
    // centred vertically, the name 2 points above the detail line.
    struct Labels {
        platform::Rect name;
        platform::Rect detail;
    };
    [[nodiscard]] static Labels layout(double nameHeight, double detailHeight);

    // The card drawn at `scale` pixels a point, as a bitmap of its own size.
    [[nodiscard]] std::expected<platform::Image, platform::Error> image(double scale = 1) const;
    // The same into a PNG.
    [[nodiscard]] std::expected<std::string, platform::Error> png(double scale = 2) const;
    // The card with its shadow at `origin` (y upwards) and `alpha` on a
    // transparent canvas of `canvasWidth` x `canvasHeight` points: what a
    // panel shows at one moment.
    [[nodiscard]] std::expected<std::string, platform::Error> png(double canvasWidth, double canvasHeight,
                                                                  platform::Point origin, double alpha,
                                                                  double scale = 2) const;

private:
    std::string name_;
};

}  // namespace kestrilo
