#pragma once
// A status item's image as the panel is to show it. Panel hosts draw a
// StatusNotifierItem's pixmap as it is, never recoloured, so a template
// image (only its alpha counts) is drawn here so that it reads on any panel.

#include <cstdint>

#include "platform/Image.h"

namespace kestrilo::platform::dbus {

struct PanelImage {
    // The tile behind the glyph: a blue light enough to stand at least 3:1
    // against the darkest panels (black, Adwaita-dark's #353535) and dark
    // enough for as much against the lightest (white, Adwaita's #F6F5F4),
    // with the glyph on it white (3.6:1). The page's accent, #2F6DF6, is
    // 2.7:1 against #353535. Drawn whatever colour scheme the desktop
    // states: the scheme tells how application windows look, not the panel,
    // which may be light under a dark scheme and dark under a light one.
    static constexpr std::uint8_t tile[3] = {0x40, 0x80, 0xFF};

    // A template image becomes its glyph in white on a rounded tile of
    // `tile` filling the image; any other image stays as it is.
    static Image of(const Image& image, bool isTemplate);
};

}  // namespace kestrilo::platform::dbus
