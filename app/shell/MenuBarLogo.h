#pragma once
// The status item's image, drawn in code: a mouse body, its button divide
// and a motion arc beside it, on a grid of 32 units across, stroked in
// black on transparency. Used as a template image: only its alpha counts.
// Any thread: it draws under the CairoLock.

#include <optional>
#include <string>

#include "platform/Image.h"

namespace kestrilo {

struct MenuBarLogo {
    static constexpr int side = 18;  // points
    // The other sizes Linux panels show a status item at, in pixels.
    static constexpr int panelSizes[] = {16, 22, 24, 32, 48};
    static constexpr const char* accessibilityDescription = "Kestrilo";

    // The image `pixels` across (18 for the menu bar, more for a sharper copy).
    static platform::Image draw(int pixels = side);
    // The same as PNG bytes; nothing when encoding fails.
    static std::optional<std::string> png(int pixels = side);
    // The application's icon `pixels` across: the logo as the panel shows
    // it, white on the blue rounded tile.
    static platform::Image icon(int pixels);
    // The same as PNG bytes; nothing when encoding fails.
    static std::optional<std::string> iconPng(int pixels);
};

}  // namespace kestrilo
